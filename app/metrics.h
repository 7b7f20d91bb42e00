// Metrics file for Prometheus' node_exporter textfile collector.
//
// With the setting metrics_file set, the thread "metrics" writes the
// counters (metrics_view_text) to that file at start and then every
// metrics_interval_s seconds (default 15). Each write goes to "<file>.tmp"
// in the same folder and is renamed over the file, so a reader sees either
// the previous or the new text, never a part; node_exporter reads only
// "*.prom" files, so the temporary one is never collected. Nothing is
// flushed to storage: the file is a view, rebuilt every interval.
#pragma once

// Writes the metrics text to `path` as described. Returns 0, or -1 when the
// temporary file could not be written or renamed (the old file stays). Any
// thread.
int metrics_write(const char *path);

// The thread "metrics": metrics_write(g_settings.metrics_file) every
// interval, for ever; logs a failure once and a recovery once.
void *thread_metrics(void *arg);

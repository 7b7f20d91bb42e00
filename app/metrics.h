// Metrics file for Prometheus' node_exporter textfile collector.
//
// With the setting metrics_file set, the thread "metrics" writes the
// counters (metrics_view_text) to that file at start and then every
// metrics_interval_s seconds (default 15). Each write goes to "<file>.tmp"
// in the same folder and is renamed over the file, so a reader sees either
// the previous or the new text, never a part; node_exporter reads only
// "*.prom" files, so the temporary one is never collected. Nothing is
// flushed to storage: the file is a view, rebuilt every interval. Neither
// name is ever written through a symbolic link: whatever lies under the
// temporary name (a file left by a kill, a planted link) is removed first
// ("metrics file <file>: removed a stale <file>.tmp") and the temporary is
// made exclusively; the rename replaces a link under the file's name
// instead of following it.
#pragma once

// Writes the metrics text to `path` as described. Returns 0, or -1 with
// errno set when the temporary file could not be made, written or renamed
// (the old file stays). Any thread.
int metrics_write(const char *path);

// One pass of the thread: metrics_write(path), logging
// "metrics file <path>: cannot write: <reason>" when it fails after a
// success (*failing false) and "metrics file <path>: written again" when it
// succeeds after a failure, so a lasting refusal is logged once, not every
// interval. Updates *failing; returns what metrics_write returned.
int metrics_pass(const char *path, bool *failing);

// The thread "metrics": metrics_write(g_settings.metrics_file) every
// interval, for ever; logs a failure once and a recovery once.
void *thread_metrics(void *arg);

// Metrics file for Prometheus' node_exporter textfile collector.
//
// With the setting metrics_file set, the thread "metrics" writes the
// counters (metrics_view_text) to that file at start and then every
// metrics_interval_s seconds (default 15). Each write goes to a temporary
// file "<file>.tmp-<12 random digits>" in the same folder, made exclusively
// under a name the station draws, and is renamed over the file, so a reader
// sees either the previous or the new text, never a part; node_exporter
// reads only "*.prom" files, so the temporary one is never collected.
// Nothing is flushed to storage: the file is a view, rebuilt every
// interval. Neither name is ever written through a symbolic link, and
// nothing planted in the folder (a "<file>.tmp", a link, a folder) can stop
// the write: a taken name is drawn again; the rename replaces a link under
// the file's name instead of following it. Temporary files a kill left
// behind are removed when the thread starts.
#pragma once

// Writes the metrics text to `path` as described. Returns 0, or -1 with
// errno set when the temporary file could not be made, written or renamed
// (the old file stays). Any thread.
int metrics_write(const char *path);

// Removes the temporary files of metrics_write ("<file>.tmp-" and 12
// digits) beside `path`, left by a run that was killed while writing;
// logs "metrics file <file>: removed N temporary files left by an earlier
// run" when there were any. Returns N. The thread "metrics", as it starts.
int metrics_cleanup(const char *path);

// One pass of the thread: metrics_write(path), logging
// "metrics file <path>: cannot write: <reason>" when it fails after a
// success (*failing false) and "metrics file <path>: written again" when it
// succeeds after a failure, so a lasting refusal is logged once, not every
// interval. Updates *failing; returns what metrics_write returned.
int metrics_pass(const char *path, bool *failing);

// The thread "metrics": metrics_write(g_settings.metrics_file) every
// interval, for ever; logs a failure once and a recovery once.
void *thread_metrics(void *arg);

// The feed: the page program's one watch connection to the station
// ("watch --json" on the control socket), shared by every viewer.
//
// The thread "feed" keeps the connection open (again after a second when
// the station closed it or was not there), and keeps the last kFeedLines
// lines in a ring with their sequence numbers, and the events per minute of
// the last hour. However many viewers the page has, the station sees one
// watcher; a viewer that does not read only falls behind in this ring (and
// is told how many lines it lost), it never holds the station or another
// viewer up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int kFeedLines = 512;     // lines kept for the viewers
constexpr int kFeedLineMax = 2048;  // a longer line from the station is dropped
constexpr int kFeedMinutes = 60;    // the history of events per minute

// Starts the thread on the socket at `path`. Returns 0, or -1.
int web_feed_start(const char *path);
// Ends the thread (at exit).
void web_feed_stop();

// The sequence number the next line will get.
uint64_t web_feed_next();

// Waits up to wait_ms for lines from *pos on, appends each as one
// server-sent event to out (at most max_bytes), and moves *pos past them.
// A viewer behind the ring gets one event {"kind":"lost","count":N} first
// and is moved up. Returns the number of lines appended (0: none came).
int web_feed_take(uint64_t *pos, int wait_ms, size_t max_bytes, std::string &out);

// {"connected":BOOL,"minute_ms":START_OF_OLDEST,"minutes":[N,...]} of the
// last kFeedMinutes minutes, the oldest first.
void web_feed_history_json(std::string &out);

// The firmware version and serial line of each tag as its events said,
// as a JSON object {"SN":{"version":"0102","line":"back"},...} (at most
// kFeedTagsMax tags, the first ones heard).
constexpr int kFeedTagsMax = 5000;
void web_feed_tags_json(std::string &out);

// Asks the station one request on the socket at `path` and returns its
// answer in out. Returns 0, or -1 with a reason in out (an "error:" line of
// the station or that it was not reachable).
int web_feed_ask(const char *path, const char *request, std::string &out);

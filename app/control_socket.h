// Control socket: read-only status requests on a Unix stream socket.
//
// With the setting control_socket set, start-up opens the socket (mode 0600,
// created under a temporary name and renamed into place, so it is never
// reachable with wider permissions) and starts the thread "control", which
// serves it with poll(): at most kControlClients connections at a time, each
// sending one request line and getting one answer, after which the station
// closes the connection (a watch excepted, below). Requests (one line, at most kControlRequestMax
// bytes before the newline):
//   status          the readable status page
//   status --json   the same as one JSON object
//   tags            the table of tags heard, newest first
//   tags --json     the same as JSON
//     tags takes options, each once, in any order, separated by one space:
//     --since N[s|m|h|d]  only the tags heard in the last N seconds
//                         (minutes, hours, days), inclusive
//     --sort heard|battery  newest first (the default), or the lowest
//                         battery first (ties: newest first)
//     --json              as JSON
//   watch           the live stream of events, one line each
//   watch --json    the same, one JSON object a line
// A watch connection stays open: its first line says that the stream began
// (text "watching station <serial>", JSON {"kind":"watching",...}), then
// every event the event ring (base/event_ring.h) carries follows as it
// happens, until the client closes. At most kControlWatchers watch at once
// (more get "error: busy, too many watchers"). A watcher that does not read
// never holds anything up: the thread writes without blocking into a send
// buffer of kControlWatchSocketBytes, keeps at most kControlWatchBufferBytes
// of lines of its own, and while both are full leaves the watcher's place
// in the ring where it is; once the watcher lags the ring it is moved up
// and gets the line "lost N events" (JSON {"kind":"lost","count":N}).
// Anything else, a line that is too long, a request not complete within
// kControlRequestMs, a connection beyond the client limit or beyond the
// answer budget per second gets one line "error: <why>" and is closed.
// A watcher has no answer deadline.
// Connections are taken at most kControlAcceptsPerTick per 100 ms; more
// wait in the kernel's backlog (their connect() waits when it is full), so
// a flood costs the station a bounded share of one core.
// Nothing a request does changes the station: every answer is a view
// (app/status_view.h) built from counters and copies.
#pragma once

#include <cstdint>
#include <string>

#include "base/event_ring.h"

constexpr int kControlClients = 8;               // connections served at once
constexpr int kControlRequestMax = 64;           // bytes of a request line
constexpr int kControlRequestMs = 2000;          // time to send the request line
constexpr int kControlAnswerMs = 5000;           // time to take the whole answer
constexpr int kControlAnswersPerSecond = 50;     // answers built per second at most
constexpr int kControlAcceptsPerTick = 16;       // connections taken per 100 ms at most
constexpr int kControlWatchers = 4;              // watch connections at once (of kControlClients)
constexpr int kControlWatchBufferBytes = 16384;  // lines kept for one watcher
constexpr int kControlWatchSocketBytes = 16384;  // SO_SNDBUF asked for a watch connection

// Answers one request line (without its newline). Returns 0 with the answer
// in `out`, or -1 with the error line ("error: ...\n") in `out`. Any thread.
int control_answer(const char *request, std::string &out);

// Appends the watch line of one event: text (local time, kind, fields) or
// one JSON object, and a newline. Any thread.
void control_watch_line(const ring_event &e, bool json, std::string &out);
// Appends the line that tells a watcher it lost `count` events. Any thread.
void control_watch_lost_line(uint64_t count, bool json, std::string &out);

// Creates the listening socket at `path`: an old socket there is replaced,
// any other kind of file is left alone and refused. Returns the descriptor,
// or -1 after logging why. Main thread, before thread_control.
int control_socket_open(const char *path);

// The thread "control": serves the listening descriptor given as the
// argument (cast from intptr_t) for ever.
void *thread_control(void *arg);

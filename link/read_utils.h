// Timed byte reader of the serial lines, and the frame-level reader that
// keeps a line in step with the frame boundaries.
//
// Each line has one reading thread; the per-line carry state of
// uart_read_frame belongs to that thread (one slot per descriptor, claimed
// without a lock).
#pragma once

// Reads up to len bytes: select() until readable, then read() at most the
// bytes still wanted (never more, so nothing is held above the terminal
// driver), until len bytes came; the first read waits on its own when the
// line is blocking. The wait for the first
// byte is unbounded (an idle line costs nothing); first_wait only paces a
// failing line (below). Each following byte is waited for at
// most next_wait ms (given to select as seconds plus microseconds; <= 0 means
// no limit). Zeroes buf[0..len-1] first. Returns len, or the count so far when
// the line reported end of file or fell silent between bytes, or -1 on a
// select error ("read_data_until_time:seclect error\n", also for a descriptor
// select cannot watch, such as -1 or one that refuses reads with EBADF, as a
// line held by uart_line_hold does) or a read error ("read error\n").
// Those messages, and "read_data_until_time:<path> closed\n" for end of file
// before any byte on a line uart_open opened, are logged once when the line
// starts failing and counted in its failures; while it fails each call first
// tries uart_line_reopen and otherwise waits first_wait ms (at most 1000)
// before it reads, and "read_data_until_time:<path> works again\n" is logged
// once when the line is opened again or bytes come. The select and read error
// messages of a line uart_open opened (or held) are followed by
// "read_data_until_time: <setting> = <path> cannot be read\n". Both changes
// are told to the line watcher (uart_line_watch); when the line works again
// the lines the calling thread holds (log_hold_begin) are written out, since
// the read that follows may wait without a limit.
int read_data_until_time(int fd, char *buf, int len, int first_wait, int next_wait);

// The same call, passed through unchanged (used by the frame readers).
int uart_read_until_time(int fd, void *buf, int len, int first_wait, int next_wait);

// Frame reader for frames of len bytes (at most 64) that begin with a
// preamble of plen bytes 0x24. Bytes kept from the previous call on this
// descriptor (see uart_frame_resync) come first; the rest is read with
// uart_read_until_time(fd, ..., 1000, 50). Returns len, or the smaller count
// (or -1) of the underlying read; a short read drops the kept bytes too.
int uart_read_frame(int fd, unsigned char *buf, int len);

// After a complete frame in buf failed its preamble test: keeps the bytes
// from the earliest place where a preamble of plen bytes 0x24 could begin
// (offset 1 or later; a run of 0x24 longer than plen inside the buffer is
// taken at its last plen bytes) for the next uart_read_frame on fd, so that a
// lost, added or noisy byte costs at most the frames it touched. Keeps
// nothing when no such place exists.
void uart_frame_resync(int fd, const unsigned char *buf, int len, int plen);

// Forgets the bytes kept for fd (called when a line is opened).
void uart_frame_reset(int fd);

// Test seam: the between-bytes wait of uart_read_frame, in ms (50 unless a
// test sets it; tests that feed a frame in pieces from another thread give
// a loaded machine more time between pieces).
void uart_frame_gap_set_for_tests(int ms);

// Forgets that the line with descriptor fd was failing (uart_open, for a
// freshly opened line): its next failure is logged again.
void uart_line_health_reset(int fd);

// A change of a line's health, as its reading thread meets it.
enum uart_line_change : int {
  UART_LINE_FAILS = 0,  // the line started failing (its failure line is logged)
  UART_LINE_WORKS = 1,  // it works again (its "works again" line is logged)
};

// Told of every change of a line's health, on the line's reading thread,
// inside read_data_until_time, right after the change's log line; it must
// not read the line. One watcher for the process; null: none.
using uart_line_watcher = void (*)(int fd, uart_line_change change);

// Installs the watcher (null removes it). Caller: a line's reading thread
// before its first read ("uart_ack" watches uartSend), tests.
void uart_line_watch(uart_line_watcher watcher);

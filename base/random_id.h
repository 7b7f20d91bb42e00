// Fresh decimal identifiers (report ids, temporary file names).
#pragma once

// Fills buf[0..len-1] with decimal digits and terminates it; buf holds len+1
// bytes. Every call gives a fresh identifier, also within one second.
void myrand(char *buf, int len);

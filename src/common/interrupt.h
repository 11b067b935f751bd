// Ctrl-C, SIGTERM and, on Windows, Ctrl+C, Ctrl+Break and the console
// window's closing. The first of them asks the run to stop: the splitters
// look at interrupted() between blocks and chunks, and a read waiting on a
// pipe returns at once. The run then removes its temporary file, keeps the
// levels it completed, and ends with EXIT_STATUS_INTERRUPTED. Requests that
// come together (within half a second, as a signal to the process and then
// to its group) are one. A later one while the run is still stopping
// removes the temporary file, flushes what was printed and ends the process
// at once.
#pragma once

#include <cstddef>
#include <cstdio>

// Installs the handlers (on POSIX: blocks SIGINT and SIGTERM in this
// thread and those it starts, and starts the thread that takes them); a
// signal whose disposition was inherited as ignored stays ignored. Call it
// before any other thread is started.
void install_interrupt_handlers();

// Reads from an input as fread does, a read a stop cuts short: on a pipe
// or a terminal that has nothing to give, the thread waits until a stop
// comes, and the read then returns what it had (on POSIX a signal that
// means nothing else, SIGURG, ends the wait).
size_t read_input_stream(void* bytes, size_t count, FILE* input);

// Opens an input as open_file_for_reading does, an open a stop cuts short:
// a FIFO with no writer yet holds the open until one comes, and a stop
// ends that wait (nullptr then, with interrupted() true).
FILE* open_input_file(const char* path);

// At the run's own end: lets go of the thread that takes the requests (a
// process ends sooner with no thread left waiting).
void stop_interrupt_watchdog();

// True once a stop has been asked for.
bool interrupted();

// The line a split prints when it stops for a request.
void print_interrupted();

// A temporary file being written, which a second signal removes. The path
// (the pointer itself names it) must stay valid until forget_temp_file.
void note_temp_file(const char* path);
void forget_temp_file(const char* path);

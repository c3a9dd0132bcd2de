// The plumbing of a worker process: its start in a process group of its
// own with pipes for its output and events, the pidfd that says when it
// ended, the draining of its pipes, signals to its group, and its reaping.
// Nothing here knows what the worker says; see worker_protocol.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qt70::station {

struct WorkerProcess {
  pid_t pid = -1;
  int pidfd = -1;   // readable once the process ended; -1 where the kernel has none
  int events = -1;  // read ends of its pipes, non-blocking: the events descriptor,
  int out = -1;     // its stdout
  int err = -1;     // and its stderr
  std::string events_buf, out_buf, err_buf;  // what was read from them (capped)
  bool exited = false;  // reaped
  int wait_status = 0;  // as waitpid gave it, once reaped
};

// Starts the program args[0] with `args` and the environment `env`
// ("NAME=value" each) into `worker`: in its own process group, with the
// stop signals as a new program has them and no signal blocked, standard
// input /dev/null, stdout, stderr and kWorkerEventsFd pipes to the
// station, every other descriptor closed. A terminal's Ctrl-C,
// the worker's crash or its signals thus reach neither the station nor
// another worker. "" when it started, else the system's reason (nothing is
// left open then). A program that cannot be run ends with status 127 and
// says so on its stderr.
std::string SpawnWorker(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        WorkerProcess& worker);

// Reads what is pending on a non-blocking descriptor into `into` (up to
// 1 MiB in all: a worker that prints without end must not fill the
// station's memory); false at the end of the stream or on an error.
bool Drain(int fd, std::string& into);
// Drains the worker's three pipes as far as they go and closes each one at
// its end or error; `events`, `out` and `err` say which are ready.
void DrainReady(WorkerProcess& worker, bool events, bool out, bool err);
// Reads the rest of the worker's three pipes and closes them.
void DrainAndClose(WorkerProcess& worker);

// Closes `fd` when open and sets it to -1.
void CloseFd(int& fd);

// Sends `sig` to the worker's process group, unless it was reaped.
void SignalWorker(const WorkerProcess& worker, int sig);

// Reaps the worker when it has ended, without waiting; true once reaped.
bool ReapWorker(WorkerProcess& worker);

// Stops every worker: SIGTERM to each, then waits for them for 2 s in all,
// killing (SIGKILL) one still running after that; closes their descriptors.
void StopWorkers(const std::vector<WorkerProcess*>& workers);

}  // namespace qt70::station

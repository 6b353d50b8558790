// CPU time a named mutex burns while it waits for another process to release the lock file. The
// waiter should sleep between attempts; a yield-only loop is measured beside it for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "oc/mutex.h"
#include "oc/thread.h"

namespace {

// Compares the processor time spent waiting for a lock file that a forked child holds. Each
// benchmark starts a Holder, whose constructor returns only after the child reports that it has
// the lock, and then lets timed waits run out. One waits inside ocTryAcquireLock, the other in a
// loop of fcntl attempts and ocYield. Processor and wall time are summed around each wait and
// published as counters.
double cpuSeconds() {
    timespec ts;
    // This clock covers the calling process alone: the child's time is left out, and time spent
    // asleep adds nothing.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A child process that takes the lock and keeps it until killed.
struct Holder {
    std::string path;
    pid_t pid = -1;
    explicit Holder(const std::string& p) : path(p) {
        int ready[2];
        if (pipe(ready) != 0) abort();
        pid = fork();
        if (pid == 0) {
            ocRecursiveNamedMutex m;
            ocCreateMutex(m, path.c_str());
            const char c = ocTryAcquireLock(m, ocSeconds(10)) ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            // The child must stay alive here, since its locks would go when it exits.
            pause();
            _exit(0);
        }
        char c = 0;
        (void)!read(ready[0], &c, 1);
        close(ready[0]);
        close(ready[1]);
        if (c != 'y') abort();
    }
    ~Holder() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

std::string lockPath() {
    const char* tmp = getenv("TMPDIR");
    // The process id keeps two simultaneous runs off each other's lock file; within one run both
    // benchmarks get the same path.
    return std::string(tmp ? tmp : "/tmp") + "/oc-bench-lock-" + std::to_string(getpid());
}

void BM_NamedMutexWait(benchmark::State& state) {
    const std::string path = lockPath();
    Holder holder(path);
    ocRecursiveNamedMutex m;
    ocCreateMutex(m, path.c_str());
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        const int64_t w0 = ocReadMonotonicClock();
        benchmark::DoNotOptimize(ocTryAcquireLock(m, ocMilliseconds(state.range(0))));
        wall += double(ocReadMonotonicClock() - w0) * 1e-9;
        cpu += cpuSeconds() - c0;
    }
    // A waiter that uses 2 ms of processor time in a 200 ms wait shows 0.01 here; one that spins
    // throughout comes close to 1.
    state.counters["cpu_per_wall"] = cpu / wall;
    state.counters["cpu_ms_per_wait"] = cpu * 1e3 / double(state.iterations());
    ocDestroyMutex(m);
    unlink(path.c_str());
}
BENCHMARK(BM_NamedMutexWait)->Arg(200)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same wait as a loop of lock attempts and processor yields.
void BM_YieldLoopWait(benchmark::State& state) {
    const std::string path = lockPath();
    Holder holder(path);
    // There is no O_CREAT, so the file must already exist, which is why the Holder is constructed
    // first.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double c0 = cpuSeconds();
        const int64_t w0 = ocReadMonotonicClock();
        // Milliseconds to the clock's nanoseconds: 200 becomes 200000000.
        const int64_t limit = state.range(0) * 1000000;
        while (ocReadMonotonicClock() - w0 < limit) {
            struct flock fl;
            // Zero start and length lock the file from its beginning to its end, however long, and
            // F_OFD_SETLK requires l_pid to be 0.
            memset(&fl, 0, sizeof fl);
            fl.l_type = F_WRLCK;
            if (fcntl(fd, F_OFD_SETLK, &fl) == 0) break;
            ocYield();
        }
        wall += double(ocReadMonotonicClock() - w0) * 1e-9;
        cpu += cpuSeconds() - c0;
    }
    state.counters["cpu_per_wall"] = cpu / wall;
    state.counters["cpu_ms_per_wait"] = cpu * 1e3 / double(state.iterations());
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_YieldLoopWait)->Arg(200)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

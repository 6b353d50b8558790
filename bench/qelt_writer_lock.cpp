// Uncontended writer lock Lock + Unlock against a bare flock(2) lock + unlock pair on a file.
#include <qelt/writer_lock.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

std::string TempFolder() {
    char tmpl[] = "/tmp/qelt-bench-lock-XXXXXX";
    const char* made = mkdtemp(tmpl);
    return made ? made : "/tmp";
}

void BM_WriterLock(benchmark::State& state) {
    const std::string dir = TempFolder();
    qelWriterLock lock;
    if (!lock.SetUp(true, (dir + "/index").c_str())) {
        state.SkipWithError("lock file");
        return;
    }
    for (auto _ : state) {
        lock.Lock();
        lock.Unlock();
    }
    lock.TearDown();
    unlink((dir + "/index.lock.0").c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_WriterLock);

void BM_BareFlock(benchmark::State& state) {
    const std::string dir = TempFolder();
    const std::string path = dir + "/index.lock.0";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (auto _ : state) {
        flock(fd, LOCK_EX);
        flock(fd, LOCK_UN);
    }
    close(fd);
    unlink(path.c_str());
    rmdir(dir.c_str());
}
BENCHMARK(BM_BareFlock);

}  // namespace

BENCHMARK_MAIN();

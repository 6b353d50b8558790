// A recursive walk through the file API's directory walk against find(1) over the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Ostrel/File.h"

namespace {

// Times a recursive walk of a temporary tree, in this process through ProcessDirFast and then
// through a find child process. The tree is built on the first call of TheTree() and removed when
// the program exits. The recursion runs through the callback: ProcessDirFast hands entries to
// Count, which calls ProcessDirFast again for a directory, and one counter travels down through
// userData.
struct Tree {
    Tree() {
        char pattern[] = "/tmp/ostrel-bench-walk-XXXXXX";
        root = mkdtemp(pattern);
        // 20 x 20 directories of 50 files each: 20,000 files.
        for (int a = 0; a < 20; ++a) {
            const std::string da = root + "/a" + std::to_string(a);
            mkdir(da.c_str(), 0755);
            for (int b = 0; b < 20; ++b) {
                const std::string db = da + "/b" + std::to_string(b);
                mkdir(db.c_str(), 0755);
                for (int f = 0; f < 50; ++f) {
                    const std::string file = db + "/f" + std::to_string(f);
                    // Leaves an empty file; closing at once keeps the 20,000 files from using up
                    // the descriptors.
                    close(creat(file.c_str(), 0644));
                }
            }
        }
    }
    ~Tree() { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string root;
};

Tree& TheTree() {
    static Tree tree;
    return tree;
}

bool Count(const Ostrel::File::ProcessDirParms& entry) {
    auto* count = static_cast<int64_t*>(entry.userData);
    // Counted before descending, so directories are included as well as files.
    ++*count;
    if (entry.isDirectory) {
        const std::string sub = std::string(entry.dir) + "/" + entry.name;
        // The nested walk's result becomes this entry's result, so a failure deep in the tree is
        // passed upward.
        return Ostrel::File::ProcessDirFast(sub.c_str(), count, Count, true);
    }
    return true;
}

void BM_OstrelWalk(benchmark::State& state) {
    int64_t entries = 0;
    for (auto _ : state) {
        // Reset for each pass, so that it ends as the size of one walk, which the item count below
        // multiplies by the iterations.
        entries = 0;
        if (!Ostrel::File::ProcessDirFast(TheTree().root.c_str(), &entries, Count, true))
            state.SkipWithError("walk");
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_OstrelWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindCommand(benchmark::State& state) {
    for (auto _ : state) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (!freopen("/dev/null", "w", stdout)) _exit(126);
            execlp("find", "find", TheTree().root.c_str(), static_cast<char*>(nullptr));
            // Reached only if execlp fails. A plain exit would run the static Tree's destructor in
            // the child and delete the tree under the parent.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("find failed");
    }
    // 20 outer directories, 400 inner ones and 20,000 files; the root is not counted.
    state.SetItemsProcessed(state.iterations() * 20420);
}
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

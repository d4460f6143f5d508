// What a trace record costs inside the update's loops: a record the filter drops, and one
// written to the trace file.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/host/sim_host.h"
#include "platform/machine.h"
#include "trace/trace.h"

namespace {

// The drop is provoked by a filter of (1, 1), set after the trace file is open, so the loop times
// only the path on which a record is turned away.
void BM_TraceWriteFiltered(benchmark::State& state) {
    platform::SimHost host;
    platform::Machine machine(host);
    platform::MachineScope scope(machine);
    torv::reset_trace();
    std::string dir = (std::filesystem::temp_directory_path() / "torv-bench-XXXXXX").string();
    // mkdtemp replaces the X's inside the string's own buffer, so from here on dir holds the real
    // directory name.
    if (::mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // The simulated host's environment gets the directory, not the process's own, and gets it
    // before the trace file is opened.
    host.set_env("TMP", dir);
    std::string path;
    (void)torv::trace_file_open(path, host.own_path(), torv::kTraceToFile);
    torv::set_trace_filter(1, 1);
    for (auto _ : state) {
        torv::trace_write(torv::trc::kBlockSent, 0xFF, 0xFF, 0xFF, 0x40);  // level 3: dropped
    }
    // Trace state is global, so it is cleared while the machine scope still exists and before the
    // directory is removed.
    torv::reset_trace();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TraceWriteFiltered);

void BM_TraceWriteToFile(benchmark::State& state) {
    platform::SimHost host;
    platform::Machine machine(host);
    platform::MachineScope scope(machine);
    torv::reset_trace();
    std::string dir = (std::filesystem::temp_directory_path() / "torv-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    host.set_env("TMP", dir);
    std::string path;
    (void)torv::trace_file_open(path, host.own_path(), torv::kTraceToFile);
    // These arguments replace the (1, 1) of the filtered run and let the record through to the
    // file.
    torv::set_trace_filter(0xFF, 3);
    for (auto _ : state) {
        torv::trace_write(torv::trc::kTswFile, "UPDATE.TSW", 4711);
    }
    torv::reset_trace();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TraceWriteToFile);

}  // namespace

// The schema's cold start: the first InitSchema of a fresh process, which
// assembles the tables, the index, the validation rules and the registry
// and compiles their patterns. Each iteration runs in a forked child of a
// process that has built nothing of the schema, so no iteration is warmed
// by an earlier one. Goal: under 50 ms.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "bench/ratio_reporter.hpp"
#include "internal/nusp/schema_tables.hpp"

namespace {

struct coldStart {
  double wall = -1;  // seconds
  double cpu = -1;   // seconds of the child's own CPU time
};

double cpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What the child's first InitSchema took; negative times on failure. The
// CPU time is the figure to read on a loaded machine.
coldStart coldStartTimes() {
  coldStart out;
  int fds[2];
  if (pipe(fds) != 0) return out;
  pid_t pid = fork();
  if (pid < 0) return out;
  if (pid == 0) {
    close(fds[0]);
    coldStart t;
    const double cpu0 = cpuNow();
    auto t0 = std::chrono::steady_clock::now();
    rodiravo::nusp::InitSchema();
    t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    t.cpu = cpuNow() - cpu0;
    (void)!write(fds[1], &t, sizeof t);
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &out, sizeof out) != sizeof out) out = coldStart{};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out = coldStart{};
  return out;
}

void BM_ColdSchemaStartup(benchmark::State& st) {
  double cpu = 0;
  for (auto _ : st) {
    coldStart t = coldStartTimes();
    if (t.wall < 0) {
      st.SkipWithError("start-up child failed");
      break;
    }
    st.SetIterationTime(t.wall);
    cpu += t.cpu;
  }
  st.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(st.iterations()));
}
BENCHMARK(BM_ColdSchemaStartup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  rodiravo::bench::RunWithRatios({});
  benchmark::Shutdown();
  return 0;
}

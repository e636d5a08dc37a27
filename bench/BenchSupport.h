// Side-by-side timing for the benchmarks: the library's way and the reference way of doing the
// same work run in alternating batches inside one benchmark iteration, so both see the same
// machine state (frequency, caches, noise), and their ratio is reported as a counter.
#ifndef ZT_BENCH_SUPPORT_H
#define ZT_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace ztbench {

class SideBySide {
  public:
    // Runs `ours` and then `reference`, each `batch` times, and adds their times.
    template <typename Ours, typename Reference>
    void Batch(unsigned batch, Ours &&ours, Reference &&reference) {
        const auto start = Clock::now();
        for (unsigned i = 0; i < batch; ++i) {
            ours();
        }
        const auto middle = Clock::now();
        for (unsigned i = 0; i < batch; ++i) {
            reference();
        }
        const auto end = Clock::now();
        m_ours += std::chrono::duration<double, std::nano>(middle - start).count();
        m_reference += std::chrono::duration<double, std::nano>(end - middle).count();
        m_operations += batch;
    }

    // Counters: ns per operation each way and ours / reference.
    void Report(benchmark::State &state, const char *oursName, const char *referenceName) const {
        if (m_operations == 0) {
            return;
        }
        const double ours = m_ours / static_cast<double>(m_operations);
        const double reference = m_reference / static_cast<double>(m_operations);
        state.counters[oursName] = ours;
        state.counters[referenceName] = reference;
        state.counters["ratio"] = reference > 0 ? ours / reference : 0.0;
    }

  private:
    using Clock = std::chrono::steady_clock;
    double m_ours = 0;
    double m_reference = 0;
    uint64_t m_operations = 0;
};

}  // namespace ztbench

#endif

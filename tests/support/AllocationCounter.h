// Counts heap allocations made while a counter is active, through replaced global operator
// new (which also serves the loaded driver library).
#ifndef ZT_TEST_ALLOCATION_COUNTER_H
#define ZT_TEST_ALLOCATION_COUNTER_H

#include <cstddef>

namespace zttest {

class AllocationCounter {
  public:
    AllocationCounter();
    ~AllocationCounter();
    std::size_t Count() const;
};

}  // namespace zttest

#endif

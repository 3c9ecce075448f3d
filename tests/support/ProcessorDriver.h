// Driving lm::Processor as a host does, for the tests and the benchmarks.
#pragma once

#include "processor/Processor.h"

namespace krvtest
{
// Sets a parameter by its id to a plain value, as a host's automation would (message thread).
inline void setParameter(lm::Processor& processor, const char* id, float plainValue)
{
    auto* parameter = processor.apvts.getParameter(id);
    parameter->setValueNotifyingHost(parameter->convertTo0to1(plainValue));
}
} // namespace krvtest

// Working buffers of the scaler and the encoder, sized once per call.
// Allocation failure is an answer for the caller (as "none" or "not enough
// memory"), so it is turned into false here instead of leaving the module.
// Any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace tolvex {

template <class T>
bool try_resize(std::vector<T>& buffer, size_t n) {
  try {
    buffer.resize(n);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// An array of n uninitialised elements, or null; for scratch space that is
// written before it is read, where zero-filling would be wasted work.
template <class T>
std::unique_ptr<T[]> try_make_scratch(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]);
}

}  // namespace tolvex

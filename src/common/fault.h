#pragma once

#include <exception>
#include <string>

namespace kestal {

// FaultText renders a caught exception for a log line: its what() text, or "unknown fault".
inline std::string FaultText(std::exception_ptr ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

} // namespace kestal

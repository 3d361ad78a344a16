#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quorrel::testing {

// The message of the `Error` that `call` throws; a test failure, and an empty message, when it
// returns or throws something else.
template <typename Error, typename Call>
std::string thrownMessage(Call&& call) {
  try {
    call();
    ADD_FAILURE() << "nothing was thrown";
  } catch (const Error& error) {
    return error.what();
  }
  return {};
}

}  // namespace quorrel::testing

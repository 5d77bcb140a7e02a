// Names of parameterised test cases: the case's `what` text with blanks as
// underscores.
#ifndef QUOR3J_ADAPTER_TESTS_PARAM_NAME_H
#define QUOR3J_ADAPTER_TESTS_PARAM_NAME_H

#include <gtest/gtest.h>

#include <string>

namespace adaptertest {

struct WhatName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    std::string name = info.param.what;
    for (char& c : name)
      if (c == ' ') c = '_';
    return name;
  }
};

}  // namespace adaptertest

#endif

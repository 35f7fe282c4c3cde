// The base of a test suite that prints to a private cupsd. One scheduler serves the whole suite
// (its SetUpTestSuite calls share_cupsd) or each test has its own, set up for the case (its SetUp
// calls own_cupsd after this one's). Where none can run (not root, no cups package) every test
// of the suite is skipped.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cupsd_fixture.hpp"

template <class Suite, class Base = ::testing::Test>
class CupsdSuite : public Base {
 public:
  static void TearDownTestSuite() {
    shared_.reset();
    sharing_ = false;
  }

 protected:
  // For SetUpTestSuite: the suite's scheduler, to add its queues to; nothing where none can run.
  static PrivateCupsd* share_cupsd(PrivateCupsd::Options options = {}) {
    if (!PrivateCupsd::available()) return nullptr;
    sharing_ = true;
    shared_ = std::make_unique<PrivateCupsd>(options);
    return shared_.get();
  }

  void SetUp() override {
    if (!PrivateCupsd::available())
      GTEST_SKIP() << "a private cupsd needs root and the cups package";
    // The suite's failed to start: that failure is the suite's, reported once.
    if (sharing_ && !shared_) GTEST_SKIP() << "the suite's cupsd did not start";
    cups_ = shared_.get();
  }

  // For SetUp, after this one's: a scheduler of the test's own, stopped after the test's members.
  PrivateCupsd& own_cupsd(PrivateCupsd::Options options = {}) {
    own_ = std::make_unique<PrivateCupsd>(options);
    cups_ = own_.get();
    return *own_;
  }

  PrivateCupsd* cups_ = nullptr;  // the scheduler the test prints to

 private:
  static inline bool sharing_ = false;
  static inline std::unique_ptr<PrivateCupsd> shared_;
  std::unique_ptr<PrivateCupsd> own_;
};

// The unit tests run one after another in one process (in any order, with
// --gtest_shuffle), and a test that left node-wide state behind made later
// ones fail depending on what ran before them: a directory period left in
// the future kept an authority from linking to a new router, an ORPort left
// set made a hidden service find no router to introduce it. So every test
// starts with the options, the main loop's clocks and the directory-fetch
// state of a fresh process (as under ctest, which runs each test in a
// process of its own), and a test that leaves a connection in the table or a
// circuit in the list fails (naming itself), whatever runs after it.
#include <gtest/gtest.h>

#include <string>

#include "circuitlist.h"
#include "config.h"
#include "connection.h"
#include "directory.h"
#include "main.h"
#include "nodestate.h"

namespace kiv {
namespace {

class NodeStateCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override {
    options_release(&options);
    options = options_t{};
    main_loop_clocks_reset();
    node_directory_stale_clear();
    node_unknown_routers_clear();
    directory_fetch_schedule_reset();
  }
  void OnTestEnd(const ::testing::TestInfo &info) override {
    std::string left;
    for (const connection_t *c : connection_table_get())
      left += std::string(" a ") + connection_type_name(c->type) + " connection (purpose " +
              std::to_string(c->purpose) + ");";
    if (circuit_count_live()) left += " " + std::to_string(circuit_count_live()) + " circuit(s);";
    if (!left.empty())
      ADD_FAILURE() << info.test_suite_name() << "." << info.name() << " left behind:" << left;
  }
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new NodeStateCheck);
  return true;
}();

}  // namespace
}  // namespace kiv

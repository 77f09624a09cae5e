// The request a front end starts the controller with: what the passes treat, and only while it goes.
#include "run/account_purge.h"
#include "run/pass_table.h"
#include "tests/support/message_boxes.h"
#include "tests/support/run_fixture.h"
#include "tests/support/sample_entries.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace testing_support;

namespace {

// Without a request a pass would treat nobody's rows, and a second start while a run goes would
// change the account and mode halfway through it: both are a misuse of the controller, which
// reaches the front end unwritten. The request is given back on every way out, so the next run
// goes by its own.
class RunRequestTest : public OnEachEngine<RunFixture> {};

TEST_P(RunRequestTest, APassWithoutOneOrASecondStartChangesNothingAndTheNextRunHasItsOwn)
{
    openDatabase();
    const auto before = snapshot();
    ASSERT_TRUE(purge.nextFile.open(auditFile()));
    for (const run::PassRow& row : run::passTable())
        EXPECT_THROW(row.pass(purge), std::logic_error) << row.name;
    purge.nextFile.close();
    EXPECT_EQ(audit(), "");

    // As a handler reached again from a box's event loop would start one, in the first pass.
    items.comboText = "ACME";
    items.flag = false;
    bool again = false;
    items.onRefresh = [&] {
        if (!again) {
            again = true;
            purge.purgeAccount({"ZETA", false});
        }
    };
    EXPECT_THROW(purge.purgeAccount(items.runRequest()), std::logic_error);
    ASSERT_TRUE(again);
    purge.nextFile.close();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(items.shown, (std::vector<run::MessageBox>{firstQuestion(), lastChance()}));
    EXPECT_EQ(audit().find("Error Occured"), std::string::npos) << audit();

    items.onRefresh = nullptr;
    items.shown.clear();
    items.flag = true;
    purge.purgeAccount(items.runRequest());
    ASSERT_TRUE(purge.lastRun());
    EXPECT_EQ(purge.lastRun()->outcome, run::RunOutcome::Completed);
    EXPECT_EQ(purge.lastRun()->account, "ACME");
    EXPECT_EQ(audit(), auditText(wholeRunEntries(true)));
}

INSTANTIATE_TEST_SUITE_P(Engines, RunRequestTest, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace

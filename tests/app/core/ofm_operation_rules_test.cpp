// Where copy and move answers send entries, what is refused before anything is
// touched, and when an existing destination may be replaced.
#include "core/ofm_operation_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ternova {
namespace {

using trel::FsEntry;

// The name is derived from the path, so the two cannot disagree in a case. The size is just some
// value other than zero.
FsEntry file(const std::string& path) {
  FsEntry entry;
  entry.path = path;
  entry.name = trel::FileSystemBackend::baseName(path);
  entry.size = 10;
  return entry;
}

// Starts from file() so that path and name are set the same way, then overrides what differs.
FsEntry directory(const std::string& path) {
  FsEntry entry = file(path);
  entry.isDirectory = true;
  entry.size = 0;
  return entry;
}

// Both flags are set: a link to a directory counts as a directory as well. This lets the cases
// show where the rules treat it like a directory and where they do not.
FsEntry linkToDirectory(const std::string& path) {
  FsEntry entry = directory(path);
  entry.isLink = true;
  entry.linkTarget = "elsewhere";
  return entry;
}

// One target: the answer is the new path on the destination endpoint.
TEST(OfmTransferItems, OneTargetAnswerNamesTheNewPath) {
  // The expected directory and name are the two halves of the answer, and target is what
  // targetPath() makes of them. An unset name means the source keeps its own.
  struct Case {
    std::string answer, destinationPane, directory;
    std::optional<std::string> name;
    std::string target;
  };
  // A trailing slash does not mean "into this directory": "/tmp/x/" gives directory "/tmp" and
  // name "x". The root has no last part to use as a name, so the source's a.txt is kept. An inner
  // ".." is resolved before the split, as in "a/../b.txt".
  const std::vector<Case> cases = {
      {"/tmp/x/new.txt", "/srv", "/tmp/x", "new.txt", "/tmp/x/new.txt"},
      {"/", "/srv", "/", std::nullopt, "/a.txt"},
      {"/tmp/x/", "/srv", "/tmp", "x", "/tmp/x"},
      // Relative answers are taken relative to the destination pane.
      {"sub/b.txt", "/srv", "/srv/sub", "b.txt", "/srv/sub/b.txt"},
      {"b.txt", "/srv", "/srv", "b.txt", "/srv/b.txt"},
      {"a/../b.txt", "/srv", "/srv", "b.txt", "/srv/b.txt"},
  };
  for (const Case& c : cases) {
    std::vector<OfmTransferItem> items =
        ofmTransferItems({file("/home/u/a.txt")}, c.answer, c.destinationPane);
    // Stops here when the count is wrong, since items[0] is read next.
    ASSERT_EQ(items.size(), 1u) << c.answer;
    EXPECT_EQ(items[0].destinationDirectory, c.directory) << c.answer;
    EXPECT_EQ(items[0].dstName, c.name) << c.answer;
    EXPECT_EQ(items[0].targetPath(), c.target) << c.answer;
  }
}

// More targets: the answer is the directory they go into under their own names.
TEST(OfmTransferItems, MoreTargetsKeepTheirNames) {
  // The relative answer "in" is resolved against "/srv" once and then serves as the directory of
  // both items.
  std::vector<OfmTransferItem> items = ofmTransferItems({file("/h/a.txt"), directory("/h/d")}, "in", "/srv");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].targetPath(), "/srv/in/a.txt");
  EXPECT_EQ(items[1].targetPath(), "/srv/in/d");
  EXPECT_FALSE(items[1].dstName);
}

// Refused before anything is touched.
TEST(OfmTransferRefusal, Table) {
  // An unset refusal means the transfer may go ahead.
  struct Case {
    const char* what;
    std::vector<FsEntry> targets;
    std::string answer, destinationPane;
    bool sameEndpoint;
    std::optional<std::string> refusal;
  };
  // Paths are compared only within one endpoint, so "/h/a.txt" onto "/h/a.txt" is fine between
  // two. "/h/d/inner/d" lies below "/h/d" and is refused, while a link with a target below its own
  // path is not. A final "." or ".." survives path resolution to be refused as a name, whatever
  // the endpoint.
  const std::vector<Case> cases = {
      {"the default answer with both panes on one directory",
       {file("/h/a.txt")},
       "/h/a.txt",
       "/h",
       true,
       "Cannot copy \"a.txt\" onto itself"},
      {"the same path on another endpoint", {file("/h/a.txt")}, "/h/a.txt", "/h", false, std::nullopt},
      {"more targets into their own directory",
       {file("/h/a.txt"), file("/h/b.txt")},
       "/h",
       "/h",
       true,
       "Cannot copy \"a.txt\" onto itself"},
      {"a directory into itself",
       {directory("/h/d")},
       "/h/d/inner/d",
       "/h",
       true,
       "Cannot copy a directory into itself: /h/d"},
      {"a link to a directory next to itself", {linkToDirectory("/h/l")}, "/h/l/x", "/h", true, std::nullopt},
      {"dot", {file("/h/a.txt")}, "/h/.", "/h", true, "\".\" is not a valid name"},
      {"dot dot", {file("/h/a.txt")}, "x/..", "/h", false, "\"..\" is not a valid name"},
      {"a new name", {file("/h/a.txt")}, "/h/b.txt", "/h", true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<OfmTransferItem> items = ofmTransferItems(c.targets, c.answer, c.destinationPane);
    std::optional<std::string> refusal;
    // The first refusal ends the loop, so two targets that would both land on themselves report
    // a.txt alone. The word "copy" passed in goes into the message.
    for (const OfmTransferItem& item : items) {
      refusal = ofmTransferRefusal(item, c.sameEndpoint, "copy");
      if (refusal) break;
    }
    EXPECT_EQ(refusal, c.refusal) << c.what;
  }
}

// Having no slash is what decides. Thus ".." counts as a bare name here, and whether it is a valid
// name is a separate question, answered by ofmTransferRefusal().
TEST(OfmRenameInPlace, BareNamesRenameInPlace) {
  EXPECT_TRUE(ofmIsRenameInPlace("b.txt"));
  EXPECT_TRUE(ofmIsRenameInPlace(".."));
  EXPECT_FALSE(ofmIsRenameInPlace("/srv/b.txt"));
  EXPECT_FALSE(ofmIsRenameInPlace("sub/b.txt"));
}

// The decision has two parts: whether the user may be asked, and whether the existing entry must
// be removed before the transfer.
TEST(OfmReplaceDecision, Table) {
  struct Case {
    const char* what;
    FsEntry source, existing;
    std::string target;
    bool sameEndpoint;
    OfmReplace action;
    bool deleteFirst;
  };
  // Removal comes first as soon as a directory is on either side. That is why "/e/a" cannot be
  // replaced by "/e/a/a" on one endpoint: deleting it would take the source along. The same danger
  // refuses "Docs" to "docs", while a file renamed in case can be asked about, as nothing is
  // deleted first.
  const std::vector<Case> cases = {
      {"file over file", file("/h/a"), file("/d/a"), "/d/a", true, OfmReplace::ask, false},
      {"file over directory", file("/h/a"), directory("/d/a"), "/d/a", false, OfmReplace::refuse, false},
      {"file over a link to a directory", file("/h/a"), linkToDirectory("/d/a"), "/d/a", false,
       OfmReplace::refuse, false},
      {"directory over directory", directory("/h/a"), directory("/d/a"), "/d/a", true, OfmReplace::ask, true},
      {"directory over file", directory("/h/a"), file("/d/a"), "/d/a", true, OfmReplace::ask, true},
      {"what holds the source", directory("/e/a/a"), directory("/e/a"), "/e/a", true, OfmReplace::refuse,
       false},
      {"the same path on another endpoint", directory("/e/a/a"), directory("/e/a"), "/e/a", false,
       OfmReplace::ask, true},
      // Where names ignore case, "Docs" found for "docs" may be the source itself.
      {"a directory renamed in case", directory("/h/Docs"), directory("/h/docs"), "/h/docs", true,
       OfmReplace::refuse, false},
      {"a file renamed in case", file("/h/A.txt"), file("/h/a.txt"), "/h/a.txt", true, OfmReplace::ask,
       false},
  };
  for (const Case& c : cases) {
    OfmReplaceDecision decision = ofmReplaceDecision(c.source, c.existing, c.target, c.sameEndpoint);
    EXPECT_EQ(decision.action, c.action) << c.what;
    // After a refusal nothing is deleted, so deleteFirst has no meaning there and the false in
    // those rows is not compared.
    if (c.action == OfmReplace::ask) {
      EXPECT_EQ(decision.deleteFirst, c.deleteFirst) << c.what;
    }
  }
  EXPECT_EQ(ofmReplaceDecision(file("/h/a"), directory("/d/a"), "/d/a", false).reason,
            "Cannot replace the directory /d/a with a file");
}

// The limits are 5 * 1,048,576 and 25 * 1,048,576 bytes, and both are inclusive: one byte more
// moves a file to the next plan.
TEST(OfmOpenPlan, Limits) {
  EXPECT_EQ(ofmOpenPlan(5'242'880), OfmOpenPlan::direct);
  EXPECT_EQ(ofmOpenPlan(5'242'881), OfmOpenPlan::askFullOrPreview);
  EXPECT_EQ(ofmOpenPlan(26'214'400), OfmOpenPlan::askFullOrPreview);
  EXPECT_EQ(ofmOpenPlan(26'214'401), OfmOpenPlan::askPreviewOnly);
}

TEST(OfmTexts, ReplaceQuestionNamesTheEntries) {
  EXPECT_EQ(ofmReplaceTitle({"/d/a.txt"}), "Replace \"a.txt\"?");
  EXPECT_EQ(ofmReplaceText({"/d/a.txt"}, "web"),
            "This already exists on web:\n/d/a.txt\n\nIt will be replaced. This cannot be undone.");
  std::vector<std::string> many;
  // Twelve paths, f0 to f11. The text lists the first ten, up to f9, and sums up the other two as
  // "… and 2 more".
  for (int i = 0; i < 12; ++i) many.push_back("/d/f" + std::to_string(i));
  EXPECT_EQ(ofmReplaceTitle(many), "Replace 12 items?");
  std::string text = ofmReplaceText(many, "Local");
  // Searches for the joint between list and closing sentence, which shows the cut after f9 and the
  // plural "They" in one check.
  EXPECT_NE(text.find("/d/f9\n… and 2 more\n\nThey will be replaced."), std::string::npos) << text;
}

TEST(OfmTexts, LargeFileAndDelete) {
  // 31,457,280 is 30 * 1,048,576, above the 25 MB limit, so only a preview is offered. The 10 MB
  // file below lies between the limits and gets the warning about time instead.
  EXPECT_EQ(ofmLargeFileText("big.log", 31'457'280),
            "\"big.log\" is 30.0 M (exceeds the 25 MB full-editor limit). You can open the first 5 MB in "
            "Read-Only preview mode.");
  EXPECT_EQ(
      ofmLargeFileText("big.log", 10'485'760),
      "\"big.log\" is 10.0 M. Opening files larger than 5 MB may take longer over SSH or in the editor.");
  // One target is shown by its path without the endpoint. Several are counted with the endpoint
  // named, and the sentence on recursion appears with a directory among them.
  EXPECT_EQ(ofmDeleteText({file("/h/a.txt")}, "Local"), "/h/a.txt\n\nThis cannot be undone.");
  EXPECT_EQ(ofmDeleteText({file("/h/a.txt"), directory("/h/d")}, "web"),
            "2 selected items on web\n\nDirectories will be deleted recursively. This cannot be undone.");
  EXPECT_EQ(ofmDeleteTitle({directory("/h/d")}), "Delete \"d\"?");
}

}  // namespace
}  // namespace ternova

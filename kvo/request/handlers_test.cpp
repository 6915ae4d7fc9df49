/*
 * Checks HandlerList's run rules and edits. Note and Fail append their names to the request's
 * RequestID, so the order in which handlers ran reads as a string like "a;b;". Names() shows the
 * list's contents after each edit. Further tests check that a run uses the entries as they stood
 * at its start, and that Handlers::Copy gives lists that change independently.
 */
#include "kvo/request/handlers.h"

#include <gtest/gtest.h>

#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"

namespace kvo::request {
namespace {

using Names = std::vector<std::string>;

// Handlers that note their name in the request's RequestID as they run.
NamedHandler Note(const std::string& name) {
  return {name, [name](Request& r) { r.RequestID += name + ";"; }};
}
NamedHandler Fail(const std::string& name) {
  return {name, [name](Request& r) {
            r.RequestID += name + ";";
            // Setting Error is what HandlerListStopOnError looks at.
            r.Error = kvoerr::New("Fail", name);
          }};
}

TEST(HandlerList, RunAndStopRules) {
  Request r;
  HandlerList empty;
  empty.Run(r);
  EXPECT_EQ(r.RequestID, "");

  HandlerList stopAfterFirst;
  stopAfterFirst.PushBackNamed(Note("a"));
  stopAfterFirst.PushBackNamed(Note("b"));
  // The test says stop after the first entry, so "b" never runs.
  stopAfterFirst.AfterEachFn = [](const HandlerListRunItem&) { return false; };
  stopAfterFirst.Run(r);
  EXPECT_EQ(r.RequestID, "a;");

  Request v;
  HandlerList validate;
  validate.AfterEachFn = HandlerListStopOnError;
  validate.PushBackNamed(Note("a"));
  // "b" sets Error, so the after-each test stops the list before "c".
  validate.PushBackNamed(Fail("b"));
  validate.PushBackNamed(Note("c"));
  validate.Run(v);
  EXPECT_EQ(v.RequestID, "a;b;");

  Request s;
  HandlerList send;  // no after-each test: every handler runs
  send.PushBackNamed(Fail("a"));
  send.PushBackNamed(Note("b"));
  // Without an after-each test, the failure in "a" does not keep "b" from running.
  send.Run(s);
  EXPECT_EQ(s.RequestID, "a;b;");
}

TEST(HandlerList, RunItemNamesPositionAndHandler) {
  Request r;
  HandlerList l;
  std::vector<std::pair<int, std::string>> seen;
  // The run item should give the position, the entry and the very request passed to Run.
  l.AfterEachFn = [&](const HandlerListRunItem& item) {
    seen.emplace_back(item.Index, item.Handler.Name);
    EXPECT_EQ(&item.Request, &r);
    return true;
  };
  l.PushBackNamed(Note("x"));
  l.PushBackNamed(Note("y"));
  l.Run(r);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{0, "x"}, {1, "y"}}));
}

TEST(HandlerList, Operations) {
  struct Case {
    std::string name;
    std::function<void(HandlerList&)> op;
    Names want;
  };
  auto start = [] {
    HandlerList l;
    // "dup" sits at positions 1, 2 and 4, so name-based edits must reach copies that are apart as
    // well as adjacent.
    for (const char* n : {"a", "dup", "dup", "b", "dup"}) l.PushBackNamed(Note(n));
    return l;
  };
  const Case cases[] = {
      {"remove absent",
       [](HandlerList& l) { l.RemoveByName("zzz"); },
       {"a", "dup", "dup", "b", "dup"}},
      {"remove all of a name", [](HandlerList& l) { l.RemoveByName("dup"); }, {"a", "b"}},
      {"remove by entry",
       [](HandlerList& l) {
         // A null function shows that only the name counts when removing by entry.
         l.Remove({"a", nullptr});
       },
       {"dup", "dup", "b", "dup"}},
      {"remove is case exact",
       [](HandlerList& l) { l.RemoveByName("A"); },
       {"a", "dup", "dup", "b", "dup"}},
      {"push front",
       [](HandlerList& l) { l.PushFrontNamed(Note("f")); },
       {"f", "a", "dup", "dup", "b", "dup"}},
      {"push back anonymous",
       [](HandlerList& l) { l.PushBack([](Request&) {}); },
       {"a", "dup", "dup", "b", "dup", "__anonymous"}},
      {"push front anonymous",
       [](HandlerList& l) { l.PushFront([](Request&) {}); },
       {"__anonymous", "a", "dup", "dup", "b", "dup"}},
      {"set back appends a new name",
       [](HandlerList& l) { l.SetBackNamed(Note("n")); },
       {"a", "dup", "dup", "b", "dup", "n"}},
      {"set back swaps in place",
       [](HandlerList& l) { l.SetBackNamed(Note("b")); },
       {"a", "dup", "dup", "b", "dup"}},
      {"clear then push",
       [](HandlerList& l) {
         l.Clear();
         l.PushBack([](Request&) {});
       },
       {"__anonymous"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh list, so the edits of one case do not reach another.
    HandlerList l = start();
    c.op(l);
    EXPECT_EQ(l.Names(), c.want) << c.name;
  }
}

TEST(HandlerList, PushFrontWithAndWithoutSpareRoom) {
  HandlerList full;
  full.PushBackNamed(Note("a"));
  full.PushBackNamed(Note("b"));
  // Both lists hold a and b but reached that state through different edits; inserting at the front
  // must give the same order either way.
  HandlerList roomy = full;
  roomy.PushBackNamed(Note("c"));
  roomy.RemoveByName("c");
  full.PushFrontNamed(Note("f"));
  roomy.PushFrontNamed(Note("f"));
  EXPECT_EQ(full.Names(), (Names{"f", "a", "b"}));
  EXPECT_EQ(roomy.Names(), (Names{"f", "a", "b"}));
}

TEST(HandlerList, SwapNamedReplacesEveryEntryOfTheName) {
  HandlerList l;
  l.PushBackNamed(Note("x"));
  l.PushBackNamed(Note("y"));
  l.PushBackNamed(Note("x"));
  // Both "x" entries take the new function. The absent name returns false and adds nothing, so Len
  // stays 3.
  EXPECT_TRUE(l.SwapNamed({"x", [](Request& r) { r.RequestID += "X;"; }}));
  EXPECT_FALSE(l.SwapNamed({"absent", [](Request&) {}}));
  EXPECT_EQ(l.Len(), 3);
  Request r;
  l.Run(r);
  // "X;y;X;" shows the swapped entries kept their positions.
  EXPECT_EQ(r.RequestID, "X;y;X;");
}

TEST(HandlerList, ClearKeepsTheAfterEachTest) {
  HandlerList l;
  l.AfterEachFn = HandlerListStopOnError;
  l.PushBackNamed(Note("a"));
  l.Clear();
  l.PushBack([](Request&) {});
  EXPECT_EQ(l.Names(), Names{"__anonymous"});
  // Clear removes only entries; the after-each test is still set.
  EXPECT_TRUE(static_cast<bool>(l.AfterEachFn));
}

TEST(HandlerList, EntriesAddedDuringARunWaitForTheNextRun) {
  Request r;
  // During the run, "adder" appends "late" and "remover" drops "after". The run still uses the
  // snapshot, so "after" runs and "late" does not.
  r.Handlers.Send.PushBackNamed(
      {"adder", [](Request& req) { req.Handlers.Send.PushBackNamed(Note("late")); }});
  r.Handlers.Send.PushBackNamed(
      {"remover", [](Request& req) { req.Handlers.Send.RemoveByName("after"); }});
  r.Handlers.Send.PushBackNamed(Note("after"));
  r.Handlers.Send.Run(r);
  // The entries as they stood when the run began all ran.
  EXPECT_EQ(r.RequestID, "after;");
  EXPECT_EQ(r.Handlers.Send.Names(), (Names{"adder", "remover", "late"}));
  r.RequestID.clear();
  // The second run's snapshot is adder, remover, late, so only "late" notes its name.
  r.Handlers.Send.Run(r);
  EXPECT_EQ(r.RequestID, "late;");
}

TEST(Handlers, CopyHasStorageOfItsOwn) {
  Handlers src;
  src.Validate.AfterEachFn = HandlerListStopOnError;
  src.Validate.PushBackNamed(Note("v"));
  src.Send.PushBackNamed(Note("s1"));
  src.Send.PushBackNamed(Note("s2"));
  Handlers copy = src.Copy();
  // The removal from the copy and the push to the source must not reach each other.
  copy.Send.RemoveByName("s1");
  src.Send.PushBackNamed(Note("s3"));
  EXPECT_EQ(src.Send.Names(), (Names{"s1", "s2", "s3"}));
  EXPECT_EQ(copy.Send.Names(), (Names{"s2"}));
  EXPECT_TRUE(static_cast<bool>(copy.Validate.AfterEachFn));
  EXPECT_EQ(copy.Validate.Names(), Names{"v"});
  EXPECT_EQ(copy.Complete.Len(), 0);
}

}  // namespace
}  // namespace kvo::request

// The generated pattern, exercised on the test interfaces of drawing.zidl:
// method tables, skeleton dispatch, stubs with their completion handlers,
// records of every kind, object references, one-way and bypass calls.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes.h"
#include "zuvitest/drawing.h"
#include "zuvitest/shapes.h"

namespace zuvitest {
namespace {

using ZUVI::AnyA;
using ZUVI::AnyW;

// A shape with every field away from its default.
Shape sampleShape(const std::wstring& name, int index) {
  Shape s;
  s.name = name;
  s.origin.x = index;
  s.origin.y = -index;
  Point corner;
  corner.x = 3;
  corner.y = 4;
  // The second corner is a copy of origin, so it follows the index; corners(…, {1, 0, 1}) with
  // index 9 returns x 9 first.
  s.corners = {corner, s.origin};
  s.filled = true;
  s.layer = 200;
  s.angle = -90;
  // 1 << 40 needs more than 32 bits, so this checks the 64-bit path end to end; the longs entry
  // does the same with a negative value.
  s.area = 1LL << 40;
  s.scale = 1.5f;
  s.weight = -2.25;
  s.label = "narrow";
  s.tag = AnyA(7);
  s.wtag = AnyW(std::wstring(L"wide \u00e9"));
  s.flags = {true, false, true};
  s.bytes = {0, 255};
  s.shorts = {-1, 2};
  s.ints = {3, 2, 1};
  s.longs = {-(1LL << 50)};
  s.floats = {0.5f};
  s.doubles = {1e300, -0.0};
  s.labels = {"a", ""};
  s.notes = {L"\u00fc", L""};
  // AnyA() is an empty value, so the vector of Anys also carries the empty kind.
  s.tags = {AnyA(1.0), AnyA()};
  s.wtags = {AnyW(std::wstring(L"x")), AnyW(short(5))};
  return s;
}

// Any fields are compared with operator==. A size mismatch ends only this helper, and the calling
// test goes on.
void expectSameShape(const Shape& a, const Shape& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.origin.x, b.origin.x);
  EXPECT_EQ(a.origin.y, b.origin.y);
  ASSERT_EQ(a.corners.size(), b.corners.size());
  for (size_t i = 0; i < a.corners.size(); ++i) {
    EXPECT_EQ(a.corners[i].x, b.corners[i].x);
    EXPECT_EQ(a.corners[i].y, b.corners[i].y);
  }
  EXPECT_EQ(a.filled, b.filled);
  EXPECT_EQ(a.layer, b.layer);
  EXPECT_EQ(a.angle, b.angle);
  EXPECT_EQ(a.area, b.area);
  EXPECT_EQ(a.scale, b.scale);
  EXPECT_EQ(a.weight, b.weight);
  EXPECT_EQ(a.label, b.label);
  EXPECT_TRUE(a.tag == b.tag);
  EXPECT_TRUE(a.wtag == b.wtag);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.bytes, b.bytes);
  EXPECT_EQ(a.shorts, b.shorts);
  EXPECT_EQ(a.ints, b.ints);
  EXPECT_EQ(a.longs, b.longs);
  EXPECT_EQ(a.floats, b.floats);
  EXPECT_EQ(a.doubles, b.doubles);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.notes, b.notes);
  ASSERT_EQ(a.tags.size(), b.tags.size());
  for (size_t i = 0; i < a.tags.size(); ++i) EXPECT_TRUE(a.tags[i] == b.tags[i]);
  ASSERT_EQ(a.wtags.size(), b.wtags.size());
  for (size_t i = 0; i < a.wtags.size(); ++i) EXPECT_TRUE(a.wtags[i] == b.wtags[i]);
}

// "Kind field" of every value entry, as RecordingInserter::fields names them.
std::vector<std::string> fieldsOf(const std::vector<Entry>& entries) {
  // Push and pop entries bracket tables and records, so dropping them leaves the field sequence,
  // for example "Int x" or "NextRecord " with an empty name.
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    if (e.kind != "push" && e.kind != "pop") out.push_back(e.kind + " " + e.field);
  }
  return out;
}

// Records the last call so tests can check what arrived through skeleton dispatch.
class ListenerImpl : public ListenerSkeleton {
 public:
  void changed(const wchar_t* what, const Point& where) override {
    lastWhat = what;
    lastWhere = where;
  }
  // Replaces the skeleton's heartbeat; dispatch must reach this one.
  void heartbeat() override { ++heartbeats; }

  std::wstring lastWhat;
  Point lastWhere;
  int heartbeats = 0;
};

// Each method notes what it received. describe throws a UserException with code failWith when that
// is nonzero. corners uses at(), so a bad index throws std::out_of_range. subscribe keeps a
// counted reference to the listener it was given.
class DrawingImpl : public DrawingSkeleton {
 public:
  Shape describe(const wchar_t* name, const std::int32_t& index) override {
    if (failWith) throw ZUVI::UserException(failWith, L"no such shape", false);
    return sampleShape(name, index);
  }
  void clear() override { ++clears; }
  std::vector<Point> corners(const Shape& shape, const std::vector<std::int32_t>& order) override {
    std::vector<Point> out;
    for (int i : order) out.push_back(shape.corners.at(i));
    return out;
  }
  void touch(const char* who, const std::int64_t& when) override {
    touchedBy = who;
    touchedAt = when;
  }
  std::int64_t count() override { return 42; }
  Common::SmartPtr<IListener> subscribe(IListener* listener, const wchar_t* topic) override {
    received = listener;
    receivedTopic = topic;
    if (handBackFresh) {
      // Made here, activated and handed back; nothing else keeps it.
      Common::SmartPtr<FreshListener> fresh(new FreshListener(freshGone));
      // Activated with id 13 and no core, because an object that has not been activated cannot be
      // written into a reply (see UnactivatedObjectsCannotBeReturned).
      fresh->activate(13, nullptr);
      return fresh;
    }
    return toReturn;
  }

  // A listener that notes its end.
  class FreshListener : public ListenerImpl {
   public:
    // gone_ refers to the owning DrawingImpl's freshGone, so the DrawingImpl must outlive every
    // FreshListener it makes; in the test it does.
    explicit FreshListener(bool& gone) : gone_(gone) {}
    ~FreshListener() override { gone_ = true; }

   private:
    bool& gone_;
  };

  int failWith = 0;
  int clears = 0;
  std::string touchedBy;
  std::int64_t touchedAt = 0;
  Common::SmartPtr<IListener> received;
  std::wstring receivedTopic;
  IListener* toReturn = nullptr;
  bool handBackFresh = false;
  bool freshGone = false;
};

// A served DrawingImpl and a stub whose requests loop back into it.
class GeneratedTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order (impl, remote, stub), and each uses the one
  // before it: the remote serves impl as object id 5, and the stub sends through that remote.
  // Reordering the declarations would read impl before it is set.
  GeneratedTest()
      : impl(new DrawingImpl),
        remote(new LoopbackRemote(impl.get(), 5)),
        stub(remote::DrawingProxy::create(remote.get())) {}

  Common::SmartPtr<DrawingImpl> impl;
  Common::SmartPtr<LoopbackRemote> remote;
  Common::SmartPtr<IDrawing> stub;
};

TEST_F(GeneratedTest, MethodIdsFollowDeclarationOrderAfterHeartbeatAndGetVersion) {
  // Ids 0 and 1 always go to heartbeat and getVersion; declared methods number from 2 in
  // declaration order, so Listener's first method, changed, is also 2.
  const std::vector<std::pair<const char*, int>> expected = {
      {"heartbeat", 0}, {"getVersion", 1}, {"describe", 2}, {"clear", 3},
      {"corners", 4},   {"touch", 5},      {"count", 6},    {"subscribe", 7}};
  for (const auto& [name, id] : expected) {
    EXPECT_EQ(impl->getMethodId(name), id) << name;
  }
  EXPECT_EQ(DrawingTables::subscribe.methodId, 7);
  EXPECT_STREQ(DrawingTables::subscribe.methodName, "subscribe");
  ListenerImpl listener;
  EXPECT_EQ(listener.getMethodId("changed"), 2);
}

TEST_F(GeneratedTest, UnknownMethodNamesThrowTheStandardRuntimeError) {
  // Lookup is exact and case-sensitive; an empty name, another interface's method and a null name
  // are all refused with the same std::runtime_error.
  for (const char* name : {"Describe", "HEARTBEAT", "", "changed", "nosuch"}) {
    try {
      impl->getMethodId(name);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "method name not found") << name;
    }
  }
  EXPECT_THROW(impl->getMethodId(nullptr), std::runtime_error);
}

// Name tables end with an empty string, so a method without arguments or results has only that
// terminator. Shape has 23 fields, so index 23 is its terminator. A single result is always named
// returnValue.
TEST_F(GeneratedTest, TablesNameArgumentsAndResults) {
  EXPECT_STREQ(DrawingTables::interfaceName, "Drawing");
  EXPECT_STREQ(DrawingTables::versionTag, L"0123456789abcdef0123456789abcdef01234567");
  EXPECT_STREQ(DrawingTables::describe_arguments[0], "name");
  EXPECT_STREQ(DrawingTables::describe_arguments[1], "index");
  EXPECT_STREQ(DrawingTables::describe_arguments[2], "");
  EXPECT_STREQ(DrawingTables::describe_result[0], "returnValue");
  EXPECT_STREQ(DrawingTables::describe_result[1], "");
  EXPECT_STREQ(DrawingTables::clear_arguments[0], "");
  EXPECT_STREQ(DrawingTables::clear_result[0], "");
  EXPECT_STREQ(DrawingTables::heartbeat_result[0], "");
  EXPECT_STREQ(DrawingTables::getVersion_result[0], "returnValue");
  EXPECT_STREQ(Shape::fieldNameTable[0], "name");
  EXPECT_STREQ(Shape::fieldNameTable[22], "wtags");
  EXPECT_STREQ(Shape::fieldNameTable[23], "");
}

TEST_F(GeneratedTest, TwoWayCallCarriesEveryKindThereAndBack) {
  // An ordinary two-way call waits for the reply with timeout 0. argumentsFullyRead shows the
  // skeleton consumed every argument. The result starts with the Shape record and ends with its
  // last field, wtags.
  Shape got = stub->describe(L"square", 4);

  expectSameShape(got, sampleShape(L"square", 4));
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_EQ(remote->calls[0].methodId, 2);
  EXPECT_EQ(remote->calls[0].methodName, "describe");
  EXPECT_EQ(remote->calls[0].timeout, 0);
  EXPECT_TRUE(remote->calls[0].waits);
  EXPECT_EQ(fieldsOf(remote->lastArguments),
            (std::vector<std::string>{"WString name", "Int index"}));
  EXPECT_TRUE(remote->argumentsFullyRead);
  const std::vector<std::string> result = fieldsOf(remote->lastResult);
  ASSERT_FALSE(result.empty());
  EXPECT_EQ(result.front(), "Record returnValue");
  EXPECT_EQ(result.back(), "AnyWVector wtags");
}

TEST_F(GeneratedTest, VoidMethodWritesAnEmptyResultTable) {
  // A void method still writes the push of its empty result table and the pop, with nothing
  // between them.
  stub->clear();
  EXPECT_EQ(impl->clears, 1);
  ASSERT_EQ(remote->lastResult.size(), 2u);
  EXPECT_EQ(remote->lastResult[0].kind, "push");
  EXPECT_EQ(std::any_cast<ZUVI::FieldNames>(remote->lastResult[0].value),
            DrawingTables::clear_result);
  EXPECT_EQ(remote->lastResult[1].kind, "pop");
}

TEST_F(GeneratedTest, RecordSequencesAndVectorsTravelInOrder) {
  Shape shape = sampleShape(L"s", 9);
  // Order {1, 0, 1} picks origin (9, -9), then (3, 4), then origin again. Each element goes as
  // NextRecord followed by its fields.
  std::vector<Point> got = stub->corners(shape, {1, 0, 1});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].x, 9);
  EXPECT_EQ(got[1].x, 3);
  EXPECT_EQ(got[2].y, -9);
  EXPECT_EQ(
      fieldsOf(remote->lastResult),
      (std::vector<std::string>{"Sequence returnValue", "NextRecord ", "Int x", "Int y",
                                "NextRecord ", "Int x", "Int y", "NextRecord ", "Int x", "Int y"}));
}

TEST_F(GeneratedTest, HeartbeatAndGetVersionReachTheImplementation) {
  Common::SmartPtr<ListenerImpl> listener(new ListenerImpl);
  // The listener is served as object id 3; dispatch reaches the overridden heartbeat, and the
  // reply is only the empty table.
  Common::SmartPtr<LoopbackRemote> listenerRemote(new LoopbackRemote(listener.get(), 3));
  Common::SmartPtr<IListener> listenerStub(ListenerStub::create(listenerRemote.get()));
  listenerStub->heartbeat();
  EXPECT_EQ(listener->heartbeats, 1);
  EXPECT_TRUE(listenerRemote->lastResult.size() == 2u);  // push and pop only

  // getVersion has id 1 and returns the version tag as a single WString result.
  EXPECT_EQ(stub->getVersion(), L"0123456789abcdef0123456789abcdef01234567");
  EXPECT_EQ(fieldsOf(remote->lastResult), std::vector<std::string>{"WString returnValue"});
  EXPECT_EQ(remote->calls.back().methodId, 1);
}

TEST_F(GeneratedTest, OneWayCallsGoWithoutHandlerAndRunThroughNotify) {
  // A one-way call does not wait, still has timeout 0, and still reads every argument on the
  // serving side.
  stub->touch("someone", 1234);
  ASSERT_EQ(remote->calls.size(), 1u);
  EXPECT_FALSE(remote->calls[0].waits);
  EXPECT_EQ(remote->calls[0].methodId, 5);
  EXPECT_EQ(remote->calls[0].timeout, 0);
  EXPECT_EQ(impl->touchedBy, "someone");
  EXPECT_EQ(impl->touchedAt, 1234);
  EXPECT_TRUE(remote->argumentsFullyRead);

  Common::SmartPtr<ListenerImpl> listener(new ListenerImpl);
  Common::SmartPtr<LoopbackRemote> listenerRemote(new LoopbackRemote(listener.get(), 3));
  Common::SmartPtr<IListener> listenerStub(ListenerStub::create(listenerRemote.get()));
  Point where;
  where.x = 8;
  // changed is one-way as well and goes through the listener's notify path.
  listenerStub->changed(L"moved", where);
  EXPECT_EQ(listener->lastWhat, L"moved");
  EXPECT_EQ(listener->lastWhere.x, 8);
}

TEST_F(GeneratedTest, BypassMethodsAskForTheBypassTimeout) {
  // count is a bypass method and asks for kBypassTimeout (-1337). Drawing's heartbeat keeps the
  // ordinary timeout 0.
  EXPECT_EQ(stub->count(), 42);
  stub->heartbeat();
  ASSERT_EQ(remote->calls.size(), 2u);
  EXPECT_EQ(remote->calls[0].timeout, ZUVI::kBypassTimeout);
  EXPECT_EQ(remote->calls[0].timeout, -1337);
  EXPECT_EQ(remote->calls[1].timeout, 0);
}

TEST_F(GeneratedTest, IdsThatAreNotServedReadAndWriteNothing) {
  RecordingInserter arguments;
  arguments.insertString(0, "someone");  // what a touch would carry
  // A one-way method invoked runs nothing; an id outside the table is
  // refused, for the dispatcher to answer "method does not exist".
  for (int id : {5, -1, 8, 1000}) {
    RecordingExtractor in(arguments);
    RecordingInserter out;
    if (id == 5) {
      impl->invoke(id, in, out);
    } else {
      try {
        impl->invoke(id, in, out);
        ADD_FAILURE() << "no exception for " << id;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "method does not exist");
      }
    }
    EXPECT_TRUE(out.entries().empty()) << id;
    EXPECT_FALSE(in.finished()) << id;
  }
  // notify serves only one-way ids: the two-way describe (2) and clear (3) and the ids outside the
  // table read nothing, and touchedBy and clears below confirm that nothing ran.
  for (int id : {-1, 2, 3, 8}) {
    RecordingExtractor in(arguments);
    impl->notify(id, in);
    EXPECT_FALSE(in.finished()) << id;
  }
  EXPECT_TRUE(impl->touchedBy.empty());
  EXPECT_EQ(impl->clears, 0);
}

TEST_F(GeneratedTest, ImplementationExceptionsLeaveTheEntryBeforeAnyResult) {
  impl->failWith = 1043;
  RecordingInserter arguments;
  // The arguments are laid out as the stub writes them: the table push, name, index, then the pop.
  arguments.pushFieldNames(DrawingTables::describe_arguments);
  arguments.insertWString(0, L"x");
  arguments.insertInt(1, 0);
  arguments.popFieldNames();
  RecordingExtractor in(arguments);
  RecordingInserter out;
  try {
    impl->invoke(2, in, out);
    FAIL();
  } catch (const ZUVI::UserException& e) {
    EXPECT_EQ(e.getErrorCode(), 1043);
  }
  // The exception leaves invoke before any result is written, so the reply stays empty.
  EXPECT_TRUE(out.entries().empty());
}

TEST_F(GeneratedTest, ErrorCallbacksThrowTheMatchingExceptions) {
  struct Case {
    std::function<void(ZUVI::ICompletionHandler*)> fail;
    std::function<void()> check;
  };
  auto expectUser = [&] {
    try {
      stub->describe(L"x", 1);
      FAIL();
    } catch (const ZUVI::UserException& e) {
      EXPECT_EQ(e.getErrorCode(), 1043);
      EXPECT_STREQ(e.whatW(), L"denied");
    }
  };
  auto expectTimeOut = [&] {
    try {
      stub->count();
      FAIL();
    } catch (const ZUVI::TimeOutException& e) {
      EXPECT_STREQ(e.whatW(), L"invocation request timed out");
    }
  };
  auto expectNullPointer = [&] {
    EXPECT_THROW(stub->heartbeat(), ZUVI::RemoteNullPointerException);
  };
  auto expectRemote = [&] {
    try {
      stub->clear();
      FAIL();
    } catch (const ZUVI::RemoteNullPointerException&) {
      FAIL() << "not a null pointer";
    } catch (const ZUVI::RemoteException& e) {
      EXPECT_STREQ(e.whatW(), L"abandoned");
    }
  };
  // Each failure replaces the reply by calling the stub's completion handler, and the stub turns
  // that call into the matching exception, keeping the code and wide message. For
  // onRemoteException, the first catch fails the case if the null-pointer kind arrives, so the
  // plain RemoteException must be what is thrown.
  const std::vector<Case> cases = {
      {[](ZUVI::ICompletionHandler* h) { h->onUserException(1043, L"denied"); }, expectUser},
      {[](ZUVI::ICompletionHandler* h) { h->onTimeOut(L"invocation request timed out"); },
       expectTimeOut},
      {[](ZUVI::ICompletionHandler* h) { h->onRemoteNullPointer(L"object no longer exists"); },
       expectNullPointer},
      {[](ZUVI::ICompletionHandler* h) { h->onRemoteException(L"abandoned"); }, expectRemote},
  };
  for (const Case& c : cases) {
    // Each case overwrites the previous failure, so only one is active per call.
    remote->failure = c.fail;
    c.check();
  }
}

TEST_F(GeneratedTest, OneWayCallsDropTimeOutsButNotLostConnections) {
  // For the one-way touch, a timeout is swallowed, while a lost connection surfaces for one-way
  // and two-way calls alike.
  remote->failure = [](ZUVI::ICompletionHandler*) {
    throw ZUVI::TimeOutException("invocation request timed out", false);
  };
  EXPECT_NO_THROW(stub->touch("a", 1));

  remote->failure = nullptr;
  remote->connectionLost = true;
  EXPECT_THROW(stub->touch("a", 1), ZUVI::ConnectionLostException);
  EXPECT_THROW(stub->clear(), ZUVI::ConnectionLostException);
}

TEST_F(GeneratedTest, ObjectReferencesTravelAsIdsAndComeBackAsStubs) {
  Common::SmartPtr<FakeCore> core(new FakeCore);
  FakePacket packet(core.get(), fakeConnection(1));
  // The packet ties decoded references to connection 1, so an id arriving in a call or reply can
  // be turned into a stub on that connection.
  remote->packet = &packet;

  Common::SmartPtr<ListenerImpl> served(new ListenerImpl);
  served->activate(12, nullptr);
  impl->toReturn = served.get();
  Common::SmartPtr<LoopbackRemote> callbackRemote(new LoopbackRemote(nullptr, 9));
  Common::SmartPtr<IListener> callback(ListenerStub::create(callbackRemote.get()));

  Common::SmartPtr<IListener> got(stub->subscribe(callback.get(), L"news"));

  EXPECT_EQ(fieldsOf(remote->lastArguments),
            (std::vector<std::string>{"Int listener", "WString topic"}));
  ASSERT_TRUE(impl->received);
  // The callback stub travels as an Int holding its id 9, and the serving side receives a new
  // ListenerStub with id 9 on the packet's connection. The served listener, activated as 12, comes
  // back as a stub with id 12.
  EXPECT_EQ(impl->received->getId(), 9);
  auto* receivedStub = dynamic_cast<ListenerStub*>(impl->received.get());
  ASSERT_NE(receivedStub, nullptr);
  EXPECT_EQ(receivedStub->remote->getConnection(), fakeConnection(1));
  EXPECT_EQ(impl->receivedTopic, L"news");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->getId(), 12);
}

// An object the method makes and hands back, keeping no reference itself,
// lives until the reply holds its id and goes after it.
TEST_F(GeneratedTest, AnObjectHandedBackLivesUntilTheReplyNamesIt) {
  Common::SmartPtr<FakeCore> core(new FakeCore);
  FakePacket packet(core.get(), fakeConnection(1));
  remote->packet = &packet;
  impl->handBackFresh = true;

  Common::SmartPtr<IListener> got(stub->subscribe(nullptr, L"fresh"));

  ASSERT_TRUE(got);
  EXPECT_EQ(got->getId(), 13);
  // The stub count of 1 and freshGone together show that the server side kept no reference once
  // the reply carried id 13.
  EXPECT_EQ(got->RefCount(), 1) << "the caller holds the stub's only reference";
  EXPECT_TRUE(impl->freshGone) << "released once the reply was written";
}

TEST_F(GeneratedTest, NullObjectReferencesTravelAsZero) {
  Common::SmartPtr<FakeCore> core(new FakeCore);
  FakePacket packet(core.get(), fakeConnection(1));
  remote->packet = &packet;

  EXPECT_EQ(stub->subscribe(nullptr, L""), nullptr);
  EXPECT_FALSE(impl->received);
  ASSERT_FALSE(remote->lastResult.empty());
  // Entry 0 is the result table push, so entry 1 is returnValue; a null reference is written as id
  // 0 and read back as nullptr.
  EXPECT_EQ(std::any_cast<std::int32_t>(remote->lastResult[1].value), 0);
}

TEST_F(GeneratedTest, UnactivatedObjectsCannotBeReturned) {
  Common::SmartPtr<ListenerImpl> unactivated(new ListenerImpl);
  impl->toReturn = unactivated.get();
  try {
    stub->subscribe(nullptr, L"t");
    FAIL();
  } catch (const ZUVI::InvalidUseException& e) {
    EXPECT_STREQ(e.what(),
                 "(skeleton) object has not been activated prior to inserting into the packet");
  }
}

TEST_F(GeneratedTest, IdentityOfSkeletonsAndStubs) {
  Common::SmartPtr<DrawingImpl> other(new DrawingImpl);
  // Skeletons are equal only to themselves, and a skeleton and a stub are never equal. Stubs are
  // equal when id and connection match, so a stub with id 5 on another connection differs.
  // isSameObject compares pointers, and creating a proxy on a null remote yields null.
  EXPECT_TRUE(impl->equals(impl.get()));
  EXPECT_FALSE(impl->equals(other.get()));
  EXPECT_FALSE(impl->equals(nullptr));
  EXPECT_FALSE(impl->equals(stub.get()));
  EXPECT_FALSE(stub->equals(impl.get()));

  Common::SmartPtr<LoopbackRemote> sameRemote(new LoopbackRemote(nullptr, 5));
  Common::SmartPtr<LoopbackRemote> otherConnection(
      new LoopbackRemote(nullptr, 5, fakeConnection(1)));
  Common::SmartPtr<IDrawing> same(remote::DrawingProxy::create(sameRemote.get()));
  Common::SmartPtr<IDrawing> elsewhere(remote::DrawingProxy::create(otherConnection.get()));
  EXPECT_TRUE(stub->equals(same.get()));
  EXPECT_FALSE(stub->equals(elsewhere.get()));
  EXPECT_FALSE(stub->equals(nullptr));
  EXPECT_EQ(stub->getId(), 5);

  const ZUVI::ISkeletonObject* self = impl.get();
  EXPECT_TRUE(impl->isSameObject(self));
  EXPECT_FALSE(impl->isSameObject(other.get()));
  EXPECT_FALSE(impl->isSameObject(nullptr));

  EXPECT_EQ(remote::DrawingProxy::create(nullptr), nullptr);
}

TEST_F(GeneratedTest, ActivationKeepsIdAndCoreAndDeactivationAsksTheCore) {
  EXPECT_EQ(impl->getId(), 0);
  EXPECT_FALSE(impl->isActivated());
  EXPECT_EQ(impl->getCore(), nullptr);
  impl->deactivate();  // no core: nothing happens

  Common::SmartPtr<FakeCore> core(new FakeCore);
  // activate takes a reference to the core, so the count becomes 2 (test and impl).
  impl->activate(17, core.get());
  EXPECT_EQ(core->RefCount(), 2);
  EXPECT_EQ(impl->getId(), 17);
  EXPECT_EQ(impl->getCore(), core.get());
  EXPECT_STREQ(impl->getInterfaceName(), "Drawing");
  EXPECT_EQ(impl->getVersion(), L"0123456789abcdef0123456789abcdef01234567");

  // deactivate only asks the core, which here records the request, so the id and activation flag
  // stay as they were.
  impl->deactivate();
  ASSERT_EQ(core->deactivated.size(), 1u);
  EXPECT_EQ(core->deactivated[0], static_cast<ZUVI::ISkeletonObject*>(impl.get()));
  EXPECT_TRUE(impl->isActivated());
  EXPECT_EQ(impl->getId(), 17);
}

TEST(GeneratedRecords, RecordsAreIndependentValues) {
  Shape a = sampleShape(L"a", 1);
  // Copies are deep: changing b's corners and ints leaves a untouched. Moving leaves b's vectors
  // empty. A default Shape has area 0, filled false and an empty tag with type code 0.
  Shape b = a;
  b.corners[0].x = 99;
  b.ints.push_back(0);
  EXPECT_EQ(a.corners[0].x, 3);
  EXPECT_EQ(a.ints.size(), 3u);
  Shape moved = std::move(b);
  EXPECT_TRUE(b.corners.empty());
  EXPECT_EQ(moved.corners[0].x, 99);
  Shape fresh;
  EXPECT_EQ(fresh.area, 0);
  EXPECT_FALSE(fresh.filled);
  EXPECT_EQ(fresh.tag.typeCode(), 0);
}

}  // namespace
}  // namespace zuvitest

// Packet header records: field-name tables, which sub-record each type code
// writes, by-name forms with narrow method names, unknown types, and the
// placement of the header in a packet.
#include "zuvi/dispatchinfo.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recordingcursors.h"

namespace {

using zuvitest::RecordingExtractor;
using zuvitest::RecordingInserter;
using V = std::vector<std::string>;

// Collects entries up to the first one whose first character is NUL, the end marker these tables
// are read with; a table lacking it would be read past its end.
V names(ZUVI::FieldNames table) {
  V out;
  for (int i = 0; table[i][0] != '\0'; ++i) out.push_back(table[i]);
  return out;
}

TEST(DispatchInfoTest, FieldNameTables) {
  EXPECT_EQ(names(internals::DispatchInfoError().fieldNames()),
            (V{"completionHandlerId", "errorCode", "errorMsg"}));
  EXPECT_EQ(names(internals::DispatchInfoResult().fieldNames()), (V{"completionHandlerId"}));
  EXPECT_EQ(names(internals::DispatchInfoNotify().fieldNames()), (V{"objectId", "methodId"}));
  EXPECT_EQ(names(internals::DispatchInfoInvoke().fieldNames()),
            (V{"objectId", "methodId", "completionHandlerId"}));
  EXPECT_EQ(names(internals::DispatchInfoNotifyS().fieldNames()), (V{"objectId", "methodName"}));
  EXPECT_EQ(names(internals::DispatchInfoInvokeS().fieldNames()),
            (V{"objectId", "methodName", "completionHandlerId"}));
  // The narrow by-name records must give the same FieldNames as the wide ones, so on the wire they
  // use the wide records' names and indices.
  EXPECT_EQ(ZUVI::DispatchInfoNotifySA().fieldNames(),
            internals::DispatchInfoNotifyS().fieldNames());
  EXPECT_EQ(ZUVI::DispatchInfoInvokeSA().fieldNames(),
            internals::DispatchInfoInvokeS().fieldNames());
  // The header and DispatchInfoHack share the seven-name table. It has no names for notifySA and
  // invokeSA, so those travel under the notifyS and invokeS fields, as the expectations in the
  // next test show.
  const V seven{"type", "error", "result", "notify", "invoke", "notifyS", "invokeS"};
  EXPECT_EQ(names(internals::DispatchInfo().fieldNames()), seven);
  EXPECT_EQ(names(ZUVI::DispatchInfoHack().fieldNames()), seven);
  EXPECT_EQ(names(ZUVI::packetFieldNames), (V{"Dispatch"}));
}

// A header with every member set to recognisable values.
ZUVI::DispatchInfoHack everyMemberSet(std::uint8_t type) {
  // Every member gets a distinct non-zero or non-empty value, so loadedParts can tell a loaded
  // sub-record from one left at its default.
  ZUVI::DispatchInfoHack h;
  h.type = type;
  h.error.completionHandlerId = 11;
  h.error.errorCode = -2;
  h.error.errorMsg = L"Fehler: \u00e4\u00f6\u00fc \u65e5\u672c";
  h.result.completionHandlerId = 12;
  h.notify.objectId = 13;
  h.notify.methodId = 3;
  h.invoke.objectId = 14;
  h.invoke.methodId = 4;
  h.invoke.completionHandlerId = 15;
  h.notifyS.objectId = 16;
  h.notifyS.methodName = L"wideNotify";
  h.invokeS.objectId = 17;
  h.invokeS.methodName = L"wideInvoke";
  h.invokeS.completionHandlerId = 18;
  h.notifySA.objectId = 19;
  h.notifySA.methodName = "narrowNotify";
  h.invokeSA.objectId = 20;
  h.invokeSA.methodName = "getObjectId";
  h.invokeSA.completionHandlerId = 21;
  return h;
}

bool sameError(const internals::DispatchInfoError& a, const internals::DispatchInfoError& b) {
  return a.completionHandlerId == b.completionHandlerId && a.errorCode == b.errorCode &&
         a.errorMsg == b.errorMsg;
}
bool sameInvoke(const internals::DispatchInfoInvoke& a, const internals::DispatchInfoInvoke& b) {
  return a.objectId == b.objectId && a.methodId == b.methodId &&
         a.completionHandlerId == b.completionHandlerId;
}
bool sameInvokeSA(const ZUVI::DispatchInfoInvokeSA& a, const ZUVI::DispatchInfoInvokeSA& b) {
  return a.objectId == b.objectId && a.methodName == b.methodName &&
         a.completionHandlerId == b.completionHandlerId;
}

// Which sub-record a loaded header holds; the others must stay constructed.
V loadedParts(const ZUVI::DispatchInfoHack& h, const ZUVI::DispatchInfoHack& sent) {
  // A default header is the baseline. A sub-record that differs from it counts as loaded and must
  // then equal what was sent.
  const ZUVI::DispatchInfoHack fresh;
  V parts;
  if (!sameError(h.error, fresh.error)) {
    EXPECT_TRUE(sameError(h.error, sent.error));
    parts.push_back("error");
  }
  // Zero ids serve as "not loaded" here, which works because everyMemberSet sets none of them to
  // zero.
  if (h.result.completionHandlerId != 0) {
    EXPECT_EQ(h.result.completionHandlerId, sent.result.completionHandlerId);
    parts.push_back("result");
  }
  if (h.notify.objectId != 0 || h.notify.methodId != 0) {
    EXPECT_EQ(h.notify.objectId, sent.notify.objectId);
    EXPECT_EQ(h.notify.methodId, sent.notify.methodId);
    parts.push_back("notify");
  }
  if (!sameInvoke(h.invoke, fresh.invoke)) {
    EXPECT_TRUE(sameInvoke(h.invoke, sent.invoke));
    parts.push_back("invoke");
  }
  if (h.notifySA.objectId != 0 || !h.notifySA.methodName.empty()) {
    EXPECT_EQ(h.notifySA.methodName, sent.notifySA.methodName);
    parts.push_back("notifySA");
  }
  if (!sameInvokeSA(h.invokeSA, fresh.invokeSA)) {
    EXPECT_TRUE(sameInvokeSA(h.invokeSA, sent.invokeSA));
    parts.push_back("invokeSA");
  }
  // The wide by-name members never travel.
  EXPECT_EQ(h.notifyS.objectId, 0);
  EXPECT_TRUE(h.invokeS.methodName.empty());
  return parts;
}

// Each type writes the type byte and then at most one sub-record. The by-name types write a narrow
// String methodName from the SA members. Unknown types write only the byte and load nothing. depth
// 0 means every push was popped, and finished means load read exactly what store wrote.
TEST(DispatchInfoTest, EachTypeWritesOnlyItsSubRecord) {
  const V error{"Byte type", "Record error", "Int completionHandlerId", "Int errorCode",
                "WString errorMsg"};
  const V result{"Byte type", "Record result", "Int completionHandlerId"};
  const V notify{"Byte type", "Record notify", "Int objectId", "Int methodId"};
  const V invoke{"Byte type", "Record invoke", "Int objectId", "Int methodId",
                 "Int completionHandlerId"};
  const V notifyByName{"Byte type", "Record notifyS", "Int objectId", "String methodName"};
  const V invokeByName{"Byte type", "Record invokeS", "Int objectId", "String methodName",
                       "Int completionHandlerId"};
  const V typeOnly{"Byte type"};
  const struct {
    std::uint8_t type;
    V fields;
    V parts;
  } cases[] = {
      {0x45, error, {"error"}},
      {0x52, result, {"result"}},
      {0x4E, notify, {"notify"}},
      {0x49, invoke, {"invoke"}},
      {0xA1, notifyByName, {"notifySA"}},
      {0x9C, invokeByName, {"invokeSA"}},
      {0x6E, notify, {"notify"}},
      {0x69, invoke, {"invoke"}},
      {0xC1, notifyByName, {"notifySA"}},
      {0xBC, invokeByName, {"invokeSA"}},
      {0x00, typeOnly, {}},
      {0x65, typeOnly, {}},  // no bypass form of 'E'
      {0x72, typeOnly, {}},  // nor of 'R'
      {0x41, typeOnly, {}},
      {0xFF, typeOnly, {}},
  };
  // Each case stores and loads a fresh header, so nothing carries over from the previous type.
  for (const auto& c : cases) {
    const ZUVI::DispatchInfoHack sent = everyMemberSet(c.type);
    RecordingInserter out;
    sent.store(out);
    EXPECT_EQ(out.fields(), c.fields) << int(c.type);
    EXPECT_EQ(out.depth(), 0u);

    ZUVI::DispatchInfoHack loaded;
    RecordingExtractor in(out);
    loaded.load(in);
    EXPECT_TRUE(in.finished());
    EXPECT_EQ(loaded.type, c.type);
    EXPECT_EQ(loadedParts(loaded, sent), c.parts) << int(c.type);
  }
}

// The bypass constants and the normal forms must give entries with identical kinds and indices, so
// only the type byte's value tells them apart.
TEST(DispatchInfoTest, BypassFormsDifferOnlyInTheTypeByte) {
  EXPECT_EQ(ZUVI::DispatchType::BypassInvoke, 'i');
  EXPECT_EQ(ZUVI::DispatchType::BypassNotify, 'n');
  EXPECT_EQ(ZUVI::DispatchType::BypassNotifyByName, 0xC1);
  EXPECT_EQ(ZUVI::DispatchType::BypassInvokeByName, 0xBC);
  RecordingInserter normal, bypass;
  everyMemberSet('I').store(normal);
  everyMemberSet('i').store(bypass);
  ASSERT_EQ(normal.entries().size(), bypass.entries().size());
  for (std::size_t i = 0; i < normal.entries().size(); ++i) {
    EXPECT_EQ(normal.entries()[i].kind, bypass.entries()[i].kind);
    EXPECT_EQ(normal.entries()[i].index, bypass.entries()[i].index);
  }
  // Entry 2 comes after the push and the type byte, so it is the Record entry. Its index 4 is the
  // place of "invoke" in the seven-name table.
  EXPECT_EQ(normal.entries()[2].index, 4);  // "invoke" is field 4 in both
}

TEST(DispatchInfoTest, FullRecordWalksAllSevenFields) {
  RecordingInserter out;
  // The qualified call runs the base DispatchInfo store, which writes all seven fields whatever
  // the type byte says; this includes the wide invokeS that the Hack form never sends.
  everyMemberSet('R').internals::DispatchInfo::store(out);
  V top;
  for (const auto& e : out.entries()) {
    if (e.kind == "Byte" || e.kind == "Record") top.push_back(e.field);
  }
  EXPECT_EQ(top, (V{"type", "error", "result", "notify", "invoke", "notifyS", "invokeS"}));
  internals::DispatchInfo loaded;
  RecordingExtractor in(out);
  loaded.load(in);
  EXPECT_TRUE(in.finished());
  EXPECT_EQ(loaded.invokeS.methodName, L"wideInvoke");
}

// writeDispatchHeader wraps the header as a "Dispatch" record at the top of packetFieldNames, and
// readDispatchHeader must undo it and consume every entry. The non-ASCII wide message and the
// negative error code must come back unchanged.
TEST(DispatchInfoTest, HeaderIsFieldZeroOfThePacket) {
  const ZUVI::DispatchInfoHack sent = everyMemberSet(ZUVI::DispatchType::Error);
  RecordingInserter out;
  ZUVI::writeDispatchHeader(out, sent);
  EXPECT_EQ(out.fields()[0], "Record Dispatch");
  EXPECT_EQ(out.depth(), 0u);
  ZUVI::DispatchInfoHack loaded;
  RecordingExtractor in(out);
  ZUVI::readDispatchHeader(in, loaded);
  EXPECT_TRUE(in.finished());
  EXPECT_EQ(loaded.error.errorMsg, L"Fehler: \u00e4\u00f6\u00fc \u65e5\u672c");
  EXPECT_EQ(loaded.error.errorCode, -2);
}

// Copying must duplicate the strings, so editing the copy's narrow method name and wide error
// message leaves the original's intact.
TEST(DispatchInfoTest, CopiesAreDeep) {
  ZUVI::DispatchInfoHack original = everyMemberSet(0x9C);
  ZUVI::DispatchInfoHack copy = original;
  copy.invokeSA.methodName += "X";
  copy.error.errorMsg.clear();
  EXPECT_EQ(original.invokeSA.methodName, "getObjectId");
  EXPECT_FALSE(original.error.errorMsg.empty());
}

}  // namespace

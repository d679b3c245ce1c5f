/*
 * Pins down the exact shape of encoded events, the reading of subscription lists and the matching
 * rules. Metadata is mostly compared as a whole map, so a key too many fails a test just as a
 * missing one does. The cases lean on the edges: empty values, stray blanks, unknown type numbers
 * and fields set on a type that does not use them.
 */
#include "internal/nusp/event.hpp"

#include <gtest/gtest.h>

namespace rodiravo::nusp {
namespace {

// Leaves everything but type and path at its default, so each test sets just the fields it is
// about.
USPEvent event(USPEventType t, std::string path) {
  USPEvent ev;
  ev.Type = t;
  ev.ObjPath = std::move(path);
  return ev;
}

TEST(EventNotify, Mapping) {
  auto vc = event(USPEventType::ValueChange, "Device.X.Y");
  vc.ParamValue = "5";
  auto r = EncodeEventToRequest(3, vc);
  EXPECT_EQ(r.ID, 3u);
  EXPECT_EQ(r.Method, USPAgentMethod::Notify);
  EXPECT_EQ(r.Paths, std::vector<std::string>{"Device.X.Y"});
  EXPECT_EQ(r.ObjectPath, "Device.X.");
  // A ValueChange carries its value in the metadata, not in a message.
  EXPECT_EQ(r.Message, nullptr);
  EXPECT_EQ(r.Metadata, (Metadata{{"event_type", "2"}, {"param_value", "5"}}));

  vc.ObjPath = "Device.X.";
  // The empty value must still be present as a key; at() would throw if the encoder had left it
  // out.
  vc.ParamValue = "";
  r = EncodeEventToRequest(1, vc);
  EXPECT_TRUE(r.Paths.empty());
  EXPECT_EQ(r.ObjectPath, "Device.X.");
  EXPECT_EQ(r.Metadata.at("param_value"), "");
  // Without a dot there is no parent object, so the path is sent but ObjectPath stays empty.
  vc.ObjPath = "NoDot";
  r = EncodeEventToRequest(1, vc);
  EXPECT_EQ(r.Paths, std::vector<std::string>{"NoDot"});
  EXPECT_EQ(r.ObjectPath, "");

  auto boot = event(USPEventType::Event, "  Device.LocalAgent. ");
  boot.EventName = "Boot!";
  boot.SubscriptionID = "s1";
  boot.Params = {{"Cause", "LocalReboot"}};
  // Both argument forms are set. The typed message is empty and must win all the same, which the
  // pointer comparison below shows.
  boot.ParamMessage = std::make_shared<Message>();
  r = EncodeEventToRequest(1, boot);
  EXPECT_EQ(r.ObjectPath, "Device.LocalAgent.");
  EXPECT_TRUE(r.Paths.empty());
  EXPECT_EQ(r.Message, boot.ParamMessage);  // shared, not copied
  EXPECT_EQ(r.Metadata, (Metadata{{"event_name", "Boot!"}, {"event_type", "1"}, {"subscription_id", "s1"}}));
  // With the typed message gone, the same event falls back to Params.
  boot.ParamMessage = nullptr;
  r = EncodeEventToRequest(1, boot);
  ASSERT_NE(r.Message, nullptr);
  ASSERT_EQ(r.Message->Fields().size(), 1u);
  EXPECT_EQ(r.Message->Fields()[0].Path, "Cause");
  EXPECT_EQ(r.Message->Fields()[0].ID(), 0);
  EXPECT_EQ(r.Message->Fields()[0].Val, String("LocalReboot"));
  EXPECT_TRUE(r.Message->DeviceID.empty());
  EXPECT_FALSE(r.Message->Timestamp);

  auto created = event(USPEventType::ObjectCreation, "Device.IP.Interface.3.");
  // ParamMessage counts for Event only, so this one is ignored and the message stays null until
  // Params has an entry.
  created.ParamMessage = std::make_shared<Message>();
  EXPECT_EQ(EncodeEventToRequest(1, created).Message, nullptr);
  created.Params = {{"a", "b"}};
  EXPECT_NE(EncodeEventToRequest(1, created).Message, nullptr);

  auto done = event(USPEventType::OperationComplete, "Device.X.Reset()");
  done.EventName = "Reset()";
  done.CommandKey = "ck";
  done.Params = {{"out", "1"}};
  // The error has a code but no text: error_code appears, error_message does not, and the "out"
  // argument is held back.
  done.Err = USPEventError{7003, ""};
  r = EncodeEventToRequest(1, done);
  EXPECT_EQ(r.Message, nullptr);
  EXPECT_EQ(r.Paths, std::vector<std::string>{"Device.X.Reset()"});
  EXPECT_EQ(r.Metadata, (Metadata{{"command_key", "ck"}, {"error_code", "7003"}, {"event_name", "Reset()"},
                                  {"event_type", "5"}}));

  auto onboard = event(USPEventType::OnBoardRequest, "");
  r = EncodeEventToRequest(1, onboard);
  EXPECT_EQ(r.Metadata, (Metadata{{"event_type", "6"}}));
  // Values follow the member order of USPOnBoardInfo; the three blank ones must leave no key
  // behind.
  onboard.OnBoard = USPOnBoardInfo{"00AABB", "", "SN1", "", "", "1.0"};
  r = EncodeEventToRequest(1, onboard);
  EXPECT_EQ(r.Metadata, (Metadata{{"event_type", "6"}, {"oui", "00AABB"}, {"protocol_versions", "1.0"},
                                  {"serial_number", "SN1"}}));

  // A value outside the enumerators is still legal here, because the enum has a fixed underlying
  // type.
  auto odd = event(static_cast<USPEventType>(9), "Device.A.");
  odd.EventName = "x";
  odd.Params = {{"a", "b"}};
  odd.SubscriptionID = "s";
  r = EncodeEventToRequest(1, odd);
  EXPECT_EQ(r.Metadata, (Metadata{{"event_type", "9"}, {"subscription_id", "s"}}));
  EXPECT_EQ(r.Message, nullptr);
}

TEST(EventNotify, Subscriptions) {
  USPAgentRequest req;
  req.Method = USPAgentMethod::Notify;
  req.Metadata = {{"nusp_action", " subscribe "},
                  {"nusp_sub_id", " sub-1 "},
                  {"nusp_sub_types", "1, 2,9,x,2"},
                  {"nusp_sub_paths", "  ,Device.WiFi.,,Device.IP."},
                  {"nusp_sub_events", "Boot!"}};
  EXPECT_TRUE(IsSubscriptionRequest(req));
  auto d = DecodeSubscriptionFromRequest(req);
  EXPECT_EQ(d.Action, "subscribe");
  EXPECT_EQ(d.Subscription.ID, "sub-1");
  // The 9 is out of range and the "x" is no number, so both drop out; the second 2 stays.
  EXPECT_EQ(d.Subscription.Types,
            (std::vector<USPEventType>{USPEventType::Event, USPEventType::ValueChange, USPEventType::ValueChange}));
  // The blank first part and the empty one between two commas leave no entry. An empty prefix
  // would match every path.
  EXPECT_EQ(d.Subscription.PathFilter, (std::vector<std::string>{"Device.WiFi.", "Device.IP."}));
  EXPECT_EQ(d.Subscription.EventFilter, std::vector<std::string>{"Boot!"});

  // The action is compared with case.
  req.Metadata["nusp_action"] = "Subscribe";
  EXPECT_FALSE(IsSubscriptionRequest(req));
  req.Metadata["nusp_action"] = "unsubscribe";
  EXPECT_TRUE(IsSubscriptionRequest(req));
  // The action still reads "unsubscribe" here, so only the method can cause the refusal.
  req.Method = USPAgentMethod::Get;
  EXPECT_FALSE(IsSubscriptionRequest(req));
  EXPECT_TRUE(DecodeSubscriptionFromRequest(USPAgentRequest{}).Subscription.Types.empty());
}

TEST(EventNotify, Matching) {
  USPSubscription all;
  // The 9 shows that an empty Types list lets even unknown types through.
  for (auto t : {1, 2, 3, 4, 5, 6, 9}) {
    EXPECT_TRUE(SubscriptionMatches(all, event(static_cast<USPEventType>(t), "anything")));
  }
  USPSubscription wifi;
  wifi.PathFilter = {"Device.WiFi"};
  EXPECT_TRUE(SubscriptionMatches(wifi, event(USPEventType::ValueChange, "Device.WiFiX.")));
  EXPECT_FALSE(SubscriptionMatches(wifi, event(USPEventType::ValueChange, " Device.WiFi.")));

  USPSubscription boot;
  boot.EventFilter = {"Boot!"};
  // The name filter is passed over for a ValueChange, though its EventName is empty.
  EXPECT_TRUE(SubscriptionMatches(boot, event(USPEventType::ValueChange, "Device.A")));
  auto ev = event(USPEventType::Event, "Device.");
  EXPECT_FALSE(SubscriptionMatches(boot, ev));
  ev.EventName = "Boot!";
  EXPECT_TRUE(SubscriptionMatches(boot, ev));

  USPSubscription types;
  types.Types = {USPEventType::ObjectCreation};
  // The event is of type Event, so the type list refuses it before path or name are looked at.
  EXPECT_FALSE(SubscriptionMatches(types, ev));
  EXPECT_TRUE(SubscriptionMatches(types, event(USPEventType::ObjectCreation, "x")));
}

}  // namespace
}  // namespace rodiravo::nusp

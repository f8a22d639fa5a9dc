// The plugin's configuration functions, its log lines on standard output,
// and the standard codec's bytes as Flutter documents them.
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

#include "plugin/plugin_config.h"
#include "plugin/plugin_log.h"
#include "tests/support/test_machine.h"

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;

// Wraps any value under the key "blocked_apps", so the tests can hand EmbedBlockedAppsMeta a list,
// a bare string, or a list with unusable entries.
EncodableMap WithApps(EncodableValue apps) {
  return EncodableMap{{EncodableValue("blocked_apps"), std::move(apps)}};
}

// Each of these argument sets gives no file name to write, so the text must come back unchanged.
// They are a null pointer, a map without the key, a string where a list belongs, an empty list,
// and a list whose entries are a number, an empty string and a path ending in a separator. Text
// without an object, or empty text, also stays as it is even when a name is usable.
TEST(EmbedBlockedAppsMeta, LeavesTheTextAloneWithoutANameToWrite) {
  const std::string config = "  {\"outbounds\":[]}";
  const EncodableMap noList{{EncodableValue("other"), EncodableValue(1)}};
  const EncodableMap notAList = WithApps(EncodableValue("app.exe"));
  const EncodableMap empty = WithApps(EncodableValue(EncodableList{}));
  const EncodableMap nothingUsable = WithApps(EncodableValue(
      EncodableList{EncodableValue(3), EncodableValue(""), EncodableValue("C:\\dir\\")}));
  // The cast gives the braced list one element type, so nullptr can sit among the map addresses.
  for (const EncodableMap* arguments :
       {static_cast<const EncodableMap*>(nullptr), &noList, &notAList, &empty, &nothingUsable}) {
    EXPECT_EQ(EmbedBlockedAppsMeta(config, arguments), config);
  }
  const EncodableMap apps = WithApps(EncodableValue(EncodableList{EncodableValue("a.exe")}));
  EXPECT_EQ(EmbedBlockedAppsMeta("no object here", &apps), "no object here");
  EXPECT_EQ(EmbedBlockedAppsMeta("", &apps), "");
}

// Full paths are cut to their file names and the path ending in a separator is dropped. The
// duplicate "chat.exe" is kept and the quote is escaped with a backslash. The key goes straight
// after the first '{' with a comma before the existing members, and the leading spaces are kept.
TEST(EmbedBlockedAppsMeta, WritesTheFileNamesFirstInTheObject) {
  const EncodableMap apps = WithApps(EncodableValue(EncodableList{
      EncodableValue("C:\\Program Files\\Game\\game.exe"), EncodableValue("chat.exe"),
      EncodableValue("C:\\Tools\\"), EncodableValue("chat.exe"), EncodableValue("we\"ird.exe")}));
  EXPECT_EQ(EmbedBlockedAppsMeta("  {\"log\":{}}", &apps),
            "  {\"__norvane_blocked_apps\":[\"game.exe\",\"chat.exe\",\"chat.exe\","
            "\"we\\\"ird.exe\"],\"log\":{}}");
}

// The port is found after a "socks" tag or protocol, after the tag in_proxy, and with a space
// after the colon. The default 10807 is expected when the port is 0, above 65535 or far too long,
// when it stands before the protocol, and when no inbound is socks.
TEST(ExtractSocksPort, FindsTheInboundsPortOrTheDefault) {
  const struct {
    const char* config;
    unsigned short port;
  } cases[] = {
      {R"({"inbounds":[{"tag":"socks-in","protocol":"socks","port":1080}]})", 1080},
      {R"({"inbounds":[{"tag":"in_proxy","listen":"127.0.0.1","port": 2080}]})", 2080},
      {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":3080}]})", 3080},
      {R"({"inbounds":[{"tag":"socks","port":0}]})", 10807},
      {R"({"inbounds":[{"tag":"socks","port":70000}]})", 10807},
      {R"({"inbounds":[{"tag":"socks","port":99999999999}]})", 10807},
      {R"({"inbounds":[{"port":4080,"protocol":"socks"}]})", 10807},
      {R"({"inbounds":[{"tag":"http","protocol":"http","port":8080}]})", 10807},
  };
  // Streaming the config names the failing case in the test output.
  for (const auto& entry : cases)
    EXPECT_EQ(ExtractSocksPort(entry.config), entry.port) << entry.config;
}

// Runs the body on a thread of its own with the given stack, as a runner
// whose threads get 1 MB does; false when the thread could not be made.
bool RunOnStack(std::size_t stackBytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  // pthread_attr_setstacksize fails for sizes below the platform minimum; in that case no thread
  // is made and the function reports false.
  const bool sized = pthread_attr_setstacksize(&attributes, stackBytes) == 0;
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // takes. The body arrives through the void* argument, with const cast away only to pass it
  // along.
  const bool made = sized && pthread_create(
                                 &thread, &attributes,
                                 [](void* argument) -> void* {
                                   (*static_cast<const std::function<void()>*>(argument))();
                                   return nullptr;
                                 },
                                 const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attributes);
  // The join happens only when the thread was made. Joining keeps the body's reference captures
  // valid until it has returned.
  return made && pthread_join(thread, nullptr) == 0;
}

// About 1 MB of routing rules, as a user's configuration with many domain
// rules has them.
std::string RoutingRules() {
  // Returns a member to be spliced into an object, without the braces around it.
  std::string rules = "\"routing\":{\"rules\":[";
  // Rules are added until the text reaches 1 << 20 = 1048576 bytes.
  for (int i = 0; rules.size() < (1 << 20); ++i) {
    rules += "{\"type\":\"field\",\"domain\":[\"domain:site" + std::to_string(i) +
             ".example\"],\"outboundTag\":\"direct\"},";
  }
  // Every rule ends with a comma, so an empty object closes the list validly.
  return rules + "{}]}";
}

// ExtractSocksPort must finish on a 1 MB thread stack while searching about 1 MB of text. In the
// first case the search spans the whole routing section to reach the port; in the second a port
// written before the tag is not taken.
TEST(ExtractSocksPort, SearchesAMegabyteOnAOneMegabyteStack) {
  const std::string rules = RoutingRules();
  const struct {
    std::string config;
    unsigned short port;
  } cases[] = {
      // The tagged inbound's port stands after the whole routing section.
      {"{\"inbounds\":[{\"tag\":\"socks\",\"protocol\":\"socks\"," + rules + ",\"port\":1080}]}",
       1080},
      // The port before the tag: no search finds a port after it.
      {"{\"inbounds\":[{\"port\":1080,\"protocol\":\"socks\",\"tag\":\"socks\"}]," + rules + "}",
       10807},
  };
  for (const auto& entry : cases) {
    unsigned short port = 0;
    // The port is written through the reference capture and read only after RunOnStack has joined
    // the thread; ASSERT_TRUE stops the test when no thread could be made.
    ASSERT_TRUE(RunOnStack(1 << 20, [&] { port = ExtractSocksPort(entry.config); }));
    EXPECT_EQ(port, entry.port);
  }
}

// Both slash kinds count as separators, and a name without any comes back whole. A trailing
// separator gives an empty name, which is why EmbedBlockedAppsMeta skips "C:\\dir\\".
TEST(BasenameExe, TakesWhatFollowsTheLastSeparator) {
  EXPECT_EQ(BasenameExe("C:\\a/b\\c/app.exe"), "app.exe");
  EXPECT_EQ(BasenameExe("C:/a\\b/app.exe"), "app.exe");
  EXPECT_EQ(BasenameExe("app.exe"), "app.exe");
  EXPECT_EQ(BasenameExe("C:\\dir\\"), "");
}

// Each write a stream makes, as its buffer sees them.
class WriteRecorder : public std::streambuf {
 public:
  const std::vector<std::string>& writes() const { return writes_; }

 protected:
  // A block write becomes one entry, so a line put out in one call shows as a single string.
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    writes_.emplace_back(text, static_cast<std::size_t>(count));
    return count;
  }
  // A character written alone becomes an entry of its own, so a line built piece by piece shows as
  // several entries. not_eof reports success, and an eof argument records nothing.
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      writes_.emplace_back(1, traits_type::to_char_type(c));
    }
    return traits_type::not_eof(c);
  }

 private:
  std::vector<std::string> writes_;
};

// The host program's own lines share standard output with the log's
// writer thread: a line written in parts lets one of them in between.
TEST(PluginLog, EachLineReachesStandardOutputInOneWrite) {
  const norvane::test::TestMachine machine;
  WriteRecorder recorder;
  // Every write to std::cout now reaches the recorder. The old buffer is put back before the
  // check, so gtest's failure text goes to the real output.
  std::streambuf* const previous = std::cout.rdbuf(&recorder);
  // Logged before the writer starts, yet it is expected with the same "[Tavilo] " prefix and as
  // one write.
  tavilo::LogMessage("before the writer");
  tavilo::StartPluginLog();
  tavilo::LogMessage("from the writer");
  // The check that follows requires the writer's line to be out by the time StopPluginLog returns.
  tavilo::StopPluginLog();
  std::cout.rdbuf(previous);
  EXPECT_EQ(recorder.writes(), (std::vector<std::string>{"[Tavilo] before the writer\n",
                                                         "[Tavilo] from the writer\n"}));
}

// Takes ints so character literals and hex values mix in one list; each is cut to its low 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (const int value : values) bytes.push_back(static_cast<uint8_t>(value));
  return bytes;
}

// Each value is a type byte followed by its payload in little-endian order, so int32 -2 gives fe
// ff ff ff. 1 << 40 puts the 1 in the sixth payload byte (40 / 8 = 5). The double 1.0 is padded
// with 7 zero bytes to offset 8, then 0x3ff0000000000000 is written low byte first. Typed lists
// pad to their element size counted from the message start: {1} is 9, count 1, two pad bytes, then
// 01 00 00 00. The nested empty double list takes 4 pad bytes before true.
TEST(StandardCodec, WritesTheDocumentedBytes) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  const struct {
    EncodableValue value;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {EncodableValue(), Bytes({0})},
      {EncodableValue(true), Bytes({1})},
      {EncodableValue(false), Bytes({2})},
      {EncodableValue(int32_t{-2}), Bytes({3, 0xfe, 0xff, 0xff, 0xff})},
      {EncodableValue(int64_t{1} << 40), Bytes({4, 0, 0, 0, 0, 0, 1, 0, 0})},
      {EncodableValue(1.0), Bytes({6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {EncodableValue("hi"), Bytes({7, 2, 'h', 'i'})},
      {EncodableValue(EncodableList{EncodableValue(true), EncodableValue("")}),
       Bytes({12, 2, 1, 7, 0})},
      {EncodableValue(EncodableMap{{EncodableValue("k"), EncodableValue()}}),
       Bytes({13, 1, 7, 1, 'k', 0})},
      {EncodableValue(std::vector<int32_t>{1}), Bytes({9, 1, 0, 0, 1, 0, 0, 0})},
      // An empty typed list still pads to its elements' alignment.
      {EncodableValue(std::vector<int32_t>{}), Bytes({9, 0, 0, 0})},
      {EncodableValue(std::vector<int64_t>{}), Bytes({10, 0, 0, 0, 0, 0, 0, 0})},
      {EncodableValue(std::vector<double>{}), Bytes({11, 0, 0, 0, 0, 0, 0, 0})},
      {EncodableValue(std::vector<float>{}), Bytes({14, 0, 0, 0})},
      {EncodableValue(EncodableList{EncodableValue(std::vector<double>{}), EncodableValue(true)}),
       Bytes({12, 2, 11, 0, 0, 0, 0, 0, 1})},
  };
  // Every case must encode to exactly its bytes and decode back to an equal value.
  for (const auto& entry : cases) {
    EXPECT_EQ(*codec.EncodeMessage(entry.value), entry.bytes);
    const auto decoded = codec.DecodeMessage(entry.bytes.data(), entry.bytes.size());
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(*decoded, entry.value);
  }
  // Sizes from 254 on take two more bytes, from 65536 on four.
  const std::vector<uint8_t> long254 = *codec.EncodeMessage(EncodableValue(std::string(254, 'x')));
  // 254 is the two-byte marker followed by 254 as 0x00FE, low byte first; 65536 is marker 255 then
  // 00 00 01 00.
  EXPECT_EQ(std::vector<uint8_t>(long254.begin(), long254.begin() + 4), Bytes({7, 254, 254, 0}));
  const std::vector<uint8_t> long65536 =
      *codec.EncodeMessage(EncodableValue(std::string(65536, 'x')));
  EXPECT_EQ(std::vector<uint8_t>(long65536.begin(), long65536.begin() + 6),
            Bytes({7, 255, 0, 0, 1, 0}));
}

// Each case is refused: no bytes, an int32 with 2 of its 4 bytes, a string of 5 with 1 byte, a
// list of 3 with one item, the unknown type 99, a size of 0xffffffff with no bytes, and a complete
// true followed by an extra byte.
TEST(StandardCodec, RefusesBytesThatAreNoCompleteValue) {
  const auto& codec = flutter::StandardMessageCodec::GetInstance();
  for (const std::vector<uint8_t>& bytes :
       {Bytes({}), Bytes({3, 1, 2}), Bytes({7, 5, 'a'}), Bytes({12, 3, 1}), Bytes({99}),
        Bytes({7, 255, 0xff, 0xff, 0xff, 0xff}), Bytes({1, 1})}) {
    EXPECT_EQ(codec.DecodeMessage(bytes.data(), bytes.size()), nullptr);
  }
}

TEST(StandardMethodCodec, CallsAndEnvelopes) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  const flutter::MethodCall<EncodableValue> call(
      "stopVless", std::make_unique<EncodableValue>(EncodableValue(true)));
  const auto encoded = codec.EncodeMethodCall(call);
  // A call is the method name as a string followed by the argument value; here 9 is the name's
  // length and 1 is true.
  EXPECT_EQ(*encoded, Bytes({7, 9, 's', 't', 'o', 'p', 'V', 'l', 'e', 's', 's', 1}));
  const auto decoded = codec.DecodeMethodCall(encoded->data(), encoded->size());
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->method_name(), "stopVless");
  EXPECT_EQ(*decoded->arguments(), EncodableValue(true));

  const EncodableValue value(false);
  // A success envelope is 0 then the value. An error envelope is 1, then the code, the message and
  // null details (the final 0).
  EXPECT_EQ(*codec.EncodeSuccessEnvelope(&value), Bytes({0, 2}));
  EXPECT_EQ(*codec.EncodeErrorEnvelope("E", "m"), Bytes({1, 7, 1, 'E', 7, 1, 'm', 0}));
  flutter::StandardMethodCodec::Envelope envelope;
  const auto error = codec.EncodeErrorEnvelope("ABORTED", "VPN start cancelled");
  ASSERT_TRUE(codec.DecodeEnvelope(error->data(), error->size(), &envelope));
  EXPECT_FALSE(envelope.success);
  EXPECT_EQ(envelope.error_code, "ABORTED");
  EXPECT_EQ(envelope.error_message, EncodableValue("VPN start cancelled"));
}

// A plugin that answers a call twice is told at once, as Flutter refuses
// the second answer.
TEST(EncodedMethodResultDeathTest, ASecondAnswerEndsTheProcess) {
  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  int answers = 0;
  flutter::internal::EncodedMethodResult result([&answers](const uint8_t*, size_t) { ++answers; },
                                                &codec);
  result.Success(EncodableValue(false));
  EXPECT_EQ(answers, 1);
  // EXPECT_DEATH runs the second answer in a child process and matches its dying message. The
  // count in this process stays at 1.
  EXPECT_DEATH(result.Error("E", "again"), "flutter: a method call was answered twice");
}

}  // namespace

// Tag commands from the cloud's texts: the decimal and hexadecimal readings,
// the colour byte, and the typed record read from the dispatcher's texts
// (every field, every width cut, every kind).
#include "cloud/tag_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "cloud/dispatcher.h"
#include "support/dispatcher_names.h"
#include "unit/support/station_reset.h"
#include "unit/support/tag_command_with.h"

namespace {}  // namespace

namespace {

using ts_test::tag_command_with;

void set_text(char *dst, size_t n, const char *text) {
  (void)snprintf(dst, n, "%s", text);
}
#define SET(field, text) set_text(mqtt_parm.field, sizeof mqtt_parm.field, text)

struct ValueCase {
  const char *text;
  uint32_t decimal;
  uint32_t hex;
};

TEST(TextValue, DecimalAndHexadecimalReadings) {
  const ValueCase cases[] = {
      {"", 0, 0},
      {"10", 10, 0x10},
      {"500", 500, 0x500},
      {"1f4", 1, 0x1f4},
      {"  7", 7, 7},
      {"\t\n42x", 42, 0x42},
      {"+12", 12, 0x12},
      {"-1", 0xFFFFFFFFu, 0xFFFFFFFFu},
      {"0x1F", 0, 0x1F},
      {"0X386cd300", 0, 0x386CD300},
      {"386cd300", 386, 0x386CD300},
      {"0x", 0, 0},
      {"abc", 0, 0xABC},
      {"x12", 0, 0},
      // Long texts keep the low 32 bits of their exact value.
      {"4294967296", 0, 0x94967296u},
      {"123456789012345678901", 0x2F366C35u, 0x45678901u},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(text_decimal_value(c.text), c.decimal) << "'" << c.text << "'";
    EXPECT_EQ(text_hex_value(c.text), c.hex) << "'" << c.text << "'";
  }
  EXPECT_EQ(text_decimal_value(nullptr), 0u);
  // Cut to field widths by the callers.
  EXPECT_EQ(static_cast<uint8_t>(text_decimal_value("260")), 4);
  EXPECT_EQ(static_cast<uint16_t>(text_hex_value("12345")), 0x2345);
}

TEST(Colour, CodeAndByte) {
  const struct {
    const char *color;
    uint8_t code;
  } codes[] = {{"1", 4}, {"2", 6}, {"3", 1},  {"4", 2}, {"5", 3},  {"6", 7}, {"7", 5},
               {"8", 0}, {"9", 0}, {"01", 0}, {"", 0},  {" 1", 0}, {"1 ", 0}};
  for (const auto &c : codes)
    EXPECT_EQ(colour_code(c.color), c.code) << c.color;
  EXPECT_EQ(colour_code(nullptr), 0);

  const struct {
    const char *color, *sound, *flash;
    uint8_t byte;
  } bytes[] = {
      {"1", "2", "1", 0x64},  // 64 + 32 + 4
      {"1", "1", "1", 0x54}, {"6", "3", "3", 0xF7},
      {"1", "5", "0", 0x14},  // sound 5: low two bits give 1
      {"2", "", "6", 0x86},   // flash 6: low two bits give 2
      {"", "", "", 0x00},
  };
  for (const auto &b : bytes) {
    EXPECT_EQ(colour_byte(b.color, b.sound, b.flash), b.byte)
        << b.color << "/" << b.sound << "/" << b.flash;
  }
}

// The texts of one command as the dispatcher's record holds them.
struct Texts {
  const char *color, *sound, *flash, *flash_interval, *light_duration;
  const char *label1, *label2, *label3, *label1_rule, *label2_rule, *label3_rule;
  const char *sn;
  const char *slots[5];
  int32_t count;
};

void put_texts(const Texts &t) {
  SET(color, t.color);
  SET(sound, t.sound);
  SET(flash, t.flash);
  SET(flash_interval, t.flash_interval);
  SET(light_duration, t.light_duration);
  SET(label1, t.label1);
  SET(label2, t.label2);
  SET(label3, t.label3);
  SET(label1_rule, t.label1_rule);
  SET(label2_rule, t.label2_rule);
  SET(label3_rule, t.label3_rule);
  SET(sn, t.sn);
  char *slots[] = {lightsn1, lightsn2, lightsn3, lightsn4, lightsn5};
  for (int i = 0; i < 5; ++i)
    set_text(slots[i], 9, t.slots[i]);
  lightsn_num.store(t.count);
}

// The colour byte of the edge texts below: flash 5 -> 1 (64), sound 7 -> 3
// (48), colour "6" -> code 7.
constexpr uint8_t kColour = 64 + 48 + 7;

// What a rule and a broadcast read from the edge texts.
void rule_fields(tag_command &c, uint8_t kind) {
  c.kind = kind;
  c.colour = kColour;
  c.light_duration = 0x2345;
  c.label1 = 44;
  c.label2 = 0xabcd;
  c.label3 = 0x23456789;
  c.label1_rule = 1;
  c.label2_rule = 0xFF;
}

// Each kind reads its own fields, each with its own reading and width: the
// same texts give different numbers to a light-on (decimal interval and
// duration) and to a rule (hexadecimal), and a label update reads sn, not
// the slots.
TEST(TagCommand, EveryKindReadsItsFieldsWithTheirReadingsAndWidths) {
  const Texts edges = {
      "6",
      "7",
      "5",
      "70000",      // 70000 = 0x11170: low 16 bits 0x1170
      "12345",      // decimal 12345, hex 0x2345 after the cut
      "300",        // 300 cut to 8 bits: 44
      "1abcd",      // hex 0x1abcd cut to 16 bits: 0xabcd
      "123456789",  // hex 0x123456789 wraps to 0x23456789
      "257",
      "-1",
      "0x1F",      // 257 -> 1, -1 -> 0xFF, "0x1F" decimal 0
      "c0ffee11",  // sn: hex 32 bits
      {"00a1b2c3", "FFFFFFFF", "1", "", "zz"},
      70000,  // not limited to five; the head carries its low 16 bits
  };
  const struct {
    const char *name;
    uint8_t kind;
    tag_command want;
  } cases[] = {
      {"light-on", TAG_CMD_LIGHT_ON, tag_command_with([](tag_command &c) {
         c.kind = TAG_CMD_LIGHT_ON;
         c.colour = kColour;
         c.flash_interval = 0x1170;
         c.light_duration = 12345;
         c.lightsn_num = 70000;
         const uint32_t serials[5] = {0x00a1b2c3, 0xFFFFFFFF, 1, 0, 0};
         memcpy(c.lightsn, serials, sizeof serials);
       })},
      {"rule", TAG_CMD_RULE,
       tag_command_with([](tag_command &c) { rule_fields(c, TAG_CMD_RULE); })},
      {"broadcast reads as a rule", TAG_CMD_BROADCAST,
       tag_command_with([](tag_command &c) { rule_fields(c, TAG_CMD_BROADCAST); })},
      {"label", TAG_CMD_LABEL, tag_command_with([](tag_command &c) {
         c.kind = TAG_CMD_LABEL;
         c.label1 = 44;
         c.label2 = 0xabcd;
         c.label3 = 0x23456789;
         c.sn = 0xc0ffee11;
       })},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ts_test::station_state_reset();
    put_texts(edges);
    tag_command got;
    memset(&got, 0x5A, sizeof got);
    ASSERT_EQ(tag_command_from_texts(*dispatcher_state(), c.kind, &got), 0);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.colour, c.want.colour);
    EXPECT_EQ(got.flash_interval, c.want.flash_interval);
    EXPECT_EQ(got.light_duration, c.want.light_duration);
    EXPECT_EQ(got.label1, c.want.label1);
    EXPECT_EQ(got.label2, c.want.label2);
    EXPECT_EQ(got.label3, c.want.label3);
    EXPECT_EQ(got.label1_rule, c.want.label1_rule);
    EXPECT_EQ(got.label2_rule, c.want.label2_rule);
    EXPECT_EQ(got.label3_rule, c.want.label3_rule);
    EXPECT_EQ(got.sn, c.want.sn);
    EXPECT_EQ(got.lightsn_num, c.want.lightsn_num);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(got.lightsn[i], c.want.lightsn[i]) << "slot " << i + 1;
  }
}

TEST(TagCommand, RefusesAnUnknownKindAndANullRecord) {
  tag_command cmd;
  memset(&cmd, 0x5A, sizeof cmd);
  for (uint8_t kind : {0, int{TAG_CMD_COUNT}, 255}) {
    EXPECT_EQ(tag_command_from_texts(*dispatcher_state(), kind, &cmd), -1) << int{kind};
    EXPECT_EQ(cmd.kind, 0x5A) << "untouched";
  }
  EXPECT_EQ(tag_command_from_texts(*dispatcher_state(), TAG_CMD_LABEL, nullptr), -1);
}

}  // namespace

// The commands table of docs/cloud.md and the link's table of tag commands
// name the same tag commands ("30xx"): a command added to one and not the
// other fails here.
TEST(TagCommandTable, MatchesTheCommandsTableOfTheCloudGuide) {
  std::ifstream in(std::string(TAGSTATION_SOURCE_DIR) + "/docs/cloud.md");
  ASSERT_TRUE(in.good());
  std::set<std::string> documented;
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("| msgType |", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table)
      continue;
    if (line.rfind("|", 0) != 0)
      break;  // the table ends
    // The first cell: one or more `NNNN` types.
    const size_t end = line.find('|', 1);
    const std::string cell = line.substr(1, end - 1);
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
      const size_t close = cell.find('`', at + 1);
      if (close == std::string::npos)
        break;
      const std::string type = cell.substr(at + 1, close - at - 1);
      if (type.rfind("30", 0) == 0)
        documented.insert(type);
      at = close;
    }
  }
  ASSERT_FALSE(documented.empty()) << "no commands table in docs/cloud.md";
  std::set<std::string> tabled;
  for (const tag_command_row &row : kTagCommands) {
    SCOPED_TRACE(row.msg_type);
    EXPECT_EQ(tag_command_row_of(row.kind), &row) << "row k - 1 is kind k";
    EXPECT_NE(row.send_head, nullptr);
    EXPECT_NE(row.send_payload, nullptr);
    EXPECT_GE(row.heads, 1);
    tabled.insert(row.msg_type);
  }
  EXPECT_EQ(tabled, documented);
}

/*
 * Table-driven checks of three FTP helpers. A reply line must start with exactly three digits, or
 * the code is -1. The extended-passive port must sit between four equal delimiters inside
 * parentheses and lie from 1 to 65535. Text containing line breaks or NUL is refused.
 */
#include "gateway/ftp.h"

#include <gtest/gtest.h>

#include <string>

struct ReplyCodeCase {
  std::string line;
  int code;
};

TEST(FtpReplyCode, Lines) {
  const ReplyCodeCase cases[] = {
      {"220 ready", 220}, {"230-first line", 230}, {"226", 226}, {"150\r\n", 150},
      {"22 short", -1},   {"2x0 text", -1},        {"2200 text", -1}, {"", -1},
      {"abc", -1},
  };
  // The streamed line names the failing case; "2200 text" shows that a fourth digit rejects the
  // line instead of being cut to 220.
  for (const auto &c : cases) EXPECT_EQ(ftp_reply_code(c.line), c.code) << c.line;
}

struct EpsvCase {
  std::string text;
  int port;
};

TEST(FtpEpsvPort, Replies) {
  const EpsvCase cases[] = {
      {"229 Entering Extended Passive Mode (|||6446|)", 6446},
      {"229 ok (!!!21!)", 21},
      {"229 ok (|||0|)", -1},
      {"229 ok (|||65536|)", -1},
      {"229 ok (||1|2|)", -1},
      {"229 ok (|||12a|)", -1},
      {"229 ok |||12|", -1},
      {"229 ok (|||1234567|)", -1},
  };
  for (const auto &c : cases) EXPECT_EQ(ftp_epsv_port(c.text), c.port) << c.text;
}

TEST(FtpTextSafe, LineBreaksAndNul) {
  EXPECT_TRUE(ftp_text_safe("RETR a b.txt"));
  EXPECT_FALSE(ftp_text_safe("a\r\nDELE b"));
  EXPECT_FALSE(ftp_text_safe("a\nb"));
  // The explicit length of 3 keeps the embedded NUL, which a plain literal would end at.
  EXPECT_FALSE(ftp_text_safe(std::string("a\0b", 3)));
}

// The update server stand-in reads each request as the client must write it.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "sim/UpdateQuery.h"

using updatesim::UpdateQuery;

TEST(UpdateQuery, TakesEveryRequestAsTheClientWritesIt) {
  const char* good[] = {
      "/cgi/u?op=hi&rv=2&",
      "/cgi/u?op=qu&sn=40F5849A&",
      "/cgi/u?bld=1200&fw=shuttle&no_cal=true&op=bird&sn=40F5849A&",
      "/cgi/u?bld=1200&fw=&no_cal=false&op=bird&sn=00000000&",
      "/cgi/u?op=builds&sn=FFFFFFFF&",
      "/cgi/u?brief=true&fp=0A0B0C0D%2011223344%2055667788%2099AABBCC&op=fix&",
      "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&",
  };
  for (const char* target : good) {
    const auto read = UpdateQuery::Read(target);
    EXPECT_TRUE(std::holds_alternative<UpdateQuery>(read)) << target << ": " << std::get<std::string>(read);
  }
  const auto q = std::get<UpdateQuery>(UpdateQuery::Read("/cgi/u?op=qu&sn=40F5849A&"));
  EXPECT_EQ(q.op, "qu");
  EXPECT_EQ(q.serial, 0x40F5849Au);
  const auto fix = std::get<UpdateQuery>(UpdateQuery::Read(good[5]));
  EXPECT_EQ(fix.values.at("fp"), "0A0B0C0D 11223344 55667788 99AABBCC");
  // A value that needs encoding arrives encoded, and is read back as it was.
  const auto tag =
      UpdateQuery::Read("/cgi/u?bld=1&fw=%26op%3Dx%26bld%3D9%23frag%20%C3%A9-._~&no_cal=true&op=bird&sn=40F5849A&");
  ASSERT_TRUE(std::holds_alternative<UpdateQuery>(tag)) << std::get<std::string>(tag);
  EXPECT_EQ(std::get<UpdateQuery>(tag).values.at("fw"), "&op=x&bld=9#frag \xC3\xA9-._~");
}

TEST(UpdateQuery, RefusesValuesNotEncodedAsTheClientEncodes) {
  for (const char* fw : {"a b", "a#b", "a%2fb", "a%41b", "a%2", "a%", "a%G0b", "a+b", "a/b", "a?b", "a=b"}) {
    const std::string target = std::string("/cgi/u?bld=1&fw=") + fw + "&no_cal=true&op=bird&sn=40F5849A&";
    EXPECT_FALSE(std::holds_alternative<UpdateQuery>(UpdateQuery::Read(target))) << target;
  }
}

TEST(UpdateQuery, RefusesWhatTheClientNeverWrites) {
  const char* bad[] = {
      "/cgi/u",                                        // no query
      "/cgi/u?op=qu&sn=40F5849A",                      // no closing "&"
      "/cgi/u?sn=40F5849A&op=qu&",                     // keys out of order
      "/cgi/u?op=qu&op=qu&sn=40F5849A&",               // a key twice
      "/cgi/u?op=qu&sn=40f5849a&",                     // lower case
      "/cgi/u?op=qu&sn=0x40F5849A&",                   // 0x
      "/cgi/u?op=qu&sn=40F5849&",                      // seven digits
      "/cgi/u?op=qu&sn=%2040F5849A&",                  // a blank
      "/cgi/u?op=qu&sn= 40F5849&",                     // a blank, eight characters
      "/cgi/u?op=qu&",                                 // a key missing
      "/cgi/u?op=qu&sn=40F5849A&x=1&",                 // a key too many
      "/cgi/u?op=hi&rv=3&",                            // a fixed value changed
      "/cgi/u?op=nope&",                               // no such op
      "/cgi/u?bld=12a&fw=x&no_cal=true&op=bird&sn=40F5849A&",
      "/cgi/u?bld=1&fw=x&no_cal=yes&op=bird&sn=40F5849A&",
      "/cgi/u?brief=true&fp=0A0B0C0D%2011223344%2055667788&op=fix&",
      "/cgi/u?brief=true&fp=0A0B0C0D 11223344 55667788 99AABBCC&op=fix&",
      "/cgi/u?json=true&op=ent_jwt&sn=40F5849A&",
      "/cgi/u?op&sn=40F5849A&",
  };
  for (const char* target : bad) EXPECT_FALSE(std::holds_alternative<UpdateQuery>(UpdateQuery::Read(target))) << target;
}

/*
 * Pins down generateRandomIP: which std::rand draw lands in which octet, and that the text is four
 * plain decimals in range.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

std::string generateRandomIP();

TEST(GenerateRandomIP, JoinsFourDrawsInReverseOrder) {
  std::srand(7);
  int drawn[4];
  for (int& value : drawn) value = std::rand() % 256;
  std::string expected = std::to_string(drawn[3]) + "." + std::to_string(drawn[2]) + "." +
                         std::to_string(drawn[1]) + "." + std::to_string(drawn[0]);
  std::srand(7);
  EXPECT_EQ(generateRandomIP(), expected);
}

TEST(GenerateRandomIP, GivesFourDecimalsFrom0To255WithoutLeadingZeros) {
  for (int i = 0; i < 1000; ++i) {
    const std::string ip = generateRandomIP();
    int parts[4];
    // Filled only if text follows the fourth number, which makes sscanf return 5 instead of 4.
    char end;
    ASSERT_EQ(std::sscanf(ip.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3], &end), 4) << ip;
    for (int p : parts) EXPECT_TRUE(p >= 0 && p <= 255) << ip;
    EXPECT_EQ(ip, std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                      std::to_string(parts[2]) + "." + std::to_string(parts[3]));
  }
}

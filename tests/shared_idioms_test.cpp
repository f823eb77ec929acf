#include <gtest/gtest.h>

#include "idioms.h"

TEST(Catalogue, HasFiftyEightKeys) { EXPECT_EQ(catalogue_rows().size(), 58u); }

// The test programs' heavy headers: the project's library set plus GoogleTest.
#include "kelvra_pch.hpp"

#include <gtest/gtest.h>

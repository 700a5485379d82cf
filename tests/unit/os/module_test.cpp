#include "os/module.h"

#include <gtest/gtest.h>

namespace helmwise::os {
namespace {

TEST(Module, LoadsALibraryAndFindsItsSymbols) {
  auto libm = Module::load("libm.so.6");
  ASSERT_TRUE(libm.ok()) << libm.error();
  auto cos = libm->symbol("cos");
  ASSERT_TRUE(cos.ok()) << cos.error();
  EXPECT_EQ(reinterpret_cast<double (*)(double)>(*cos)(0.0), 1.0);

  // The loader's own texts, as the start-up failure shows them.
  auto missing = libm->symbol("helmwise_no_such_symbol");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("undefined symbol: helmwise_no_such_symbol"), std::string::npos)
      << missing.error();

  // Moving hands the library over; the moved-to handle still works.
  Module moved = std::move(*libm);
  EXPECT_TRUE(moved.symbol("sin").ok());
}

TEST(Module, LoadFailureCarriesTheLoaderMessage) {
  auto absent = Module::load("/nonexistent/helmwise-window.so");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(),
            "/nonexistent/helmwise-window.so: cannot open shared object file: No such file or "
            "directory");
}

}  // namespace
}  // namespace helmwise::os

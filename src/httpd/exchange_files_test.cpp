// The files handed to an exchange: each closed once, also when the caller hands the same
// descriptor again after the exchange has ended.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "httpd/exchange.h"

namespace palvero::httpd {
namespace {

class NoOwner : public ExchangeOwner {
 public:
  void Unregister(ServerExchange*) override {}
  void PostToPool(std::function<void()> fn) override { fn(); }
};

bool Open(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

TEST(ExchangeFiles, ADescriptorHandedAgainAfterTheEndIsNotClosedTwice) {
  NoOwner owner;
  for (bool finish_first : {false, true}) {
    SCOPED_TRACE(finish_first ? "handed over after the finish" : "handed over before the end");
    auto ex = std::make_shared<ServerExchange>(owner, std::make_shared<Gate>(), Request{},
                                               std::weak_ptr<ExchangeHost>(), false);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (finish_first) ex->Finish();
    ex->WriteFile(fd, 0, 1);  // the first range of a reply
    ex->Done();               // the client went away meanwhile
    EXPECT_FALSE(Open(fd));
    // Another thread opens a file and gets the number that was just freed.
    const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(reused, fd);
    ex->WriteFile(fd, 1, 1);  // the handler goes on with the next range
    EXPECT_TRUE(Open(reused)) << "someone else's file was closed";
    ::close(reused);
  }
}

}  // namespace
}  // namespace palvero::httpd

// Loads two plugins with RTLD_LOCAL and feeds one window through each in
// turn; the window lengths tell how many tables the plugins see.
//   plugin_host PLUGIN_A PLUGIN_B TABLES
#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.hpp"

namespace {
using Feed = std::size_t (*)(double);

Feed load_plugin(const char* path) {
    void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        std::_Exit(1);
    }
    auto feed = reinterpret_cast<Feed>(dlsym(plugin, "plugin_feed"));
    CHECK(feed != nullptr);
    return feed;
}
}  // namespace

int main(int argc, char** argv) {
    CHECK(argc == 4);
    const Feed feed_a = load_plugin(argv[1]);
    const Feed feed_b = load_plugin(argv[2]);
    const std::vector<std::size_t> lengths = {feed_a(1.0), feed_b(2.0), feed_a(3.0)};
    const std::string tables = argv[3];
    if (tables == "1") {
        CHECK((lengths == std::vector<std::size_t>{1, 2, 3}));
    } else {
        CHECK(tables == "2");
        CHECK((lengths == std::vector<std::size_t>{1, 1, 2}));
    }
    return 0;
}

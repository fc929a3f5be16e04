/*
 * Initialises libsodium before any command can use it, then turns the command's result into exit
 * code 0 or 1.
 */
#include <sodium.h>

#include "main/cli.hpp"

int main(int argc, char** argv) {
    using namespace quillotone;
    if (sodium_init() < 0) {
        cli::report(Error("Cannot initialise the cryptography library"));
        return 1;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto r = cli::main_result(args); !r) {
        cli::report(r.error());
        return 1;
    }
    return 0;
}

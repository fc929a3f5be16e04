#include <cstdio>

int main() {
    std::puts("quillotone");
    return 0;
}

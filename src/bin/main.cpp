#include <cstdio>

int main()
{
    std::puts("orvex-desktop 3.14.0");
    return 0;
}

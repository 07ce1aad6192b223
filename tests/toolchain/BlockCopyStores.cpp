// A struct copy that gcc 12.2 on x86-64 gets wrong at -O2 and -O3, with no
// undefined behaviour in the source: exits 1 when the compiler at hand does.
//
// The copy of `Make`'s result into g[1] (332 bytes to an address 4 bytes
// past an 8-byte boundary) is expanded as an 8-byte head store, an 8-byte
// tail store and `rep movsq` over the aligned middle, which starts 4 bytes
// into the source. The head's value is known, so it is stored as a constant,
// and the dead-store pass then deletes the temporary's stores of a and b:
// it does not count bytes 4-7 among those the block move reads. g[1].b
// comes out as the temporary's cleared 0. -fno-dse, -fno-gcse,
// -mstringop-strategy=libcall, gcc -O1 and clang all give 30.
//
// The engine's build compiles this at configure time and turns the
// dead-store pass off where it fails; the test suite runs it built with the
// engine's flags.
#include <cstdio>

struct E {
    unsigned char f = 2; // a member initialiser: S{} is not a plain clear
    unsigned o = 0;
};
struct S {
    unsigned a, b;
    E e[32];
    unsigned short u[32];
    unsigned n;
};
S g[3];

static S Make(int n, unsigned b)
{
    S s{};
    for (int i = 0; i < n; ++i) s.u[s.n++] = 1;
    s.a = 36;
    s.b = b;
    return s;
}

// Reads what memory holds (the caller would use the values it knows).
__attribute__((noinline)) int Check(const S* s)
{
    if (s->a == 36 && s->b == 30 && s->n == 4) return 0;
    fprintf(stderr, "the copy lost stores: a %u b %u n %u (expected 36 30 4)\n", s->a, s->b, s->n);
    return 1;
}

int main()
{
    g[1] = Make(4, 30);
    g[2] = Make(2, 22);
    return Check(&g[1]);
}

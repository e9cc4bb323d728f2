// C++ names for the symbol-lookup tests: one overloaded pair and one unique function.
namespace board_test {
int twice(int x) { return 2 * x; }
int twice(int x, int y) { return 2 * (x + y); }
int thrice(int x) { return 3 * x; }
}  // namespace board_test

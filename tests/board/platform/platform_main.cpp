// Entry of the platform test image: the start-up code branches here with the stacks, the
// floating-point unit and the zero-initialised data ready. Board tests stop at this entry and
// call into the platform from there; running on returns, which halts in the start-up code.
int main() { return 0; }

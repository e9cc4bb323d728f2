/* Entry of the start-up variants: returns at once, which halts in the start-up code. */
int main(void) { return 0; }

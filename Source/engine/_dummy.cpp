// Returns 0 and has no other effect, giving this file one defined function.
int kvoDummy() { return 0; }

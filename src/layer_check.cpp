// Linked with all the objects of one folder and the folders before it only: the link fails
// when that folder calls into a later one.
int main() { return 0; }

/* A broken build of the launcher in end-to-end tests: a Windows program that exits at once
 * with code 3, before it could take the installation's lock.
 *
 * x86_64-w64-mingw32-gcc -O2 -mwindows -o exit_at_once.exe exit_at_once.c
 */
int main(void) {
    return 3;
}

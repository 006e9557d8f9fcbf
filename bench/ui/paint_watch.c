/* Starts a command and reports when its window has painted content: the X root window is read
 * every few milliseconds until its middle holds more than a given number of distinct colours
 * (a flat window holds one or two; a painted page's text many). Prints the seconds since the
 * command was started, or fails after a time-out.
 *
 *     paint_watch MIN_COLOURS TIMEOUT_S -- COMMAND [ARGS...]
 *
 * The region read is the top-left 1280x800 of the screen, where a window without a window
 * manager is placed.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int cmp(const void* a, const void* b) {
  unsigned long x = *(const unsigned long*)a, y = *(const unsigned long*)b;
  return x < y ? -1 : x > y;
}

/* Distinct colours of every 4th pixel of the region. */
static int colours(Display* d, Window root, int x, int y, int w, int h) {
  XImage* img = XGetImage(d, root, x, y, (unsigned)w, (unsigned)h, AllPlanes, ZPixmap);
  if (!img) return 0;
  int n = 0, cap = (w / 4 + 1) * (h / 4 + 1);
  unsigned long* px = malloc(sizeof *px * (size_t)cap);
  for (int j = 0; j < h; j += 4)
    for (int i = 0; i < w; i += 4) px[n++] = XGetPixel(img, i, j);
  XDestroyImage(img);
  qsort(px, (size_t)n, sizeof *px, cmp);
  int distinct = n > 0;
  for (int k = 1; k < n; ++k) distinct += px[k] != px[k - 1];
  free(px);
  return distinct;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: paint_watch MIN_COLOURS TIMEOUT_S -- COMMAND [ARGS...]\n");
    return 2;
  }
  int min_colours = atoi(argv[1]);
  double timeout = atof(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "paint_watch: no display\n");
    return 2;
  }
  Window root = DefaultRootWindow(d);
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  int w = sw < 1280 ? sw : 1280, h = sh < 800 ? sh : 800;
  int x = 0, y = 0;
  int before = colours(d, root, x, y, w, h);

  double started = now();
  pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[4], argv + 4);
    _exit(127);
  }
  int status = 1;
  for (;;) {
    int c = colours(d, root, x, y, w, h);
    double t = now() - started;
    if (c > min_colours && c > before) {
      printf("%.3f\n", t);
      status = 0;
      break;
    }
    if (t > timeout || waitpid(child, NULL, WNOHANG) == child) {
      fprintf(stderr, "paint_watch: nothing painted after %.1f s (%d colours)\n", t, c);
      break;
    }
    usleep(5000);
  }
  kill(-child, SIGTERM);
  waitpid(child, NULL, 0);
  XCloseDisplay(d);
  return status;
}

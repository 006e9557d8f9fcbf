// The cloud writes this program made, so that the server's notifications about them (it tells
// every connection of the account, this one too) are not taken for news from elsewhere: no
// popup, no bell entry, no status written back.

/** How long after a write its task's notifications count as its echo. */
export const ECHO_WINDOW_MS = 15_000;

export class OwnWrites {
  private readonly pending = new Set<Promise<unknown>>();
  private readonly recent = new Map<number, number>();

  constructor(
    private readonly windowMs = ECHO_WINDOW_MS,
    private readonly now: () => number = () => Date.now(),
  ) {}

  /**
   * Runs one cloud write of the task `cloudId`, or of a new task whose id `idOf` reads from the
   * reply. The id is noted even when the write failed, as the server may have done it anyway.
   */
  write<T>(run: () => Promise<T>, cloudId: number | null, idOf?: (reply: T) => number | null): Promise<T> {
    if (cloudId !== null) this.note(cloudId);
    const done = (async () => {
      try {
        const reply = await run();
        const id = idOf ? idOf(reply) : null;
        if (id !== null) this.note(id);
        if (cloudId !== null) this.note(cloudId);
        return reply;
      } catch (e) {
        if (cloudId !== null) this.note(cloudId);
        throw e;
      }
    })();
    const tracked = done.then(
      () => undefined,
      () => undefined,
    );
    this.pending.add(tracked);
    void tracked.then(() => this.pending.delete(tracked));
    return done;
  }

  note(cloudId: number): void {
    this.recent.set(cloudId, this.now() + this.windowMs);
  }

  /**
   * Whether a notification about `cloudId` is the echo of this program's own write. Writes still
   * under way are waited for first: the server sends the notification before its reply, and a new
   * task's id is known only from that reply.
   */
  async isOwn(cloudId: number): Promise<boolean> {
    while (this.pending.size > 0) await Promise.all([...this.pending]);
    const until = this.recent.get(cloudId);
    if (until === undefined) return false;
    if (until < this.now()) {
      this.recent.delete(cloudId);
      return false;
    }
    return true;
  }

  forget(): void {
    this.recent.clear();
  }
}

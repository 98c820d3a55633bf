// One measuring run for the in-web-view dispatch benchmark, shared by the
// application's page and the floor's: `send()` makes one call and answers a
// promise. Calls/s awaited one at a time, then with 64 in flight.
async function runPingLoop(send, count) {
  const inFlight = 64;
  for (let i = 0; i < 200; i++) await send();
  let start = performance.now();
  for (let i = 0; i < count; i++) await send();
  const sequential = count / ((performance.now() - start) / 1000);
  start = performance.now();
  let started = 0;
  async function lane() {
    while (started < count) {
      started++;
      await send();
    }
  }
  await Promise.all(Array.from({ length: inFlight }, lane));
  const concurrent = count / ((performance.now() - start) / 1000);
  return { sequential, concurrent, count, inFlight };
}

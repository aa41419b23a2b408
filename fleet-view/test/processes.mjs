// What the browser tests do with the programs they run: the settings that
// ctest passes, children that end with the test whatever happens, their
// first line of output, and free loopback ports.
import { spawn } from "node:child_process";
import { once } from "node:events";
import net from "node:net";
import readline from "node:readline";

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
};

const children = new Set();
process.on("exit", () => {
  for (const child of children) child.kill("SIGKILL");
});

// `program` with its standard error kept in `child.output`.
export function start(program, args, options = {}) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"], ...options });
  child.output = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    child.output += chunk;
  });
  children.add(child);
  child.on("exit", () => children.delete(child));
  return child;
}

export async function stop(child, signal = "SIGTERM") {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = once(child, "exit");
  child.kill(signal);
  await exited;
}

// The first line that `child` prints on its standard output.
export async function firstLine(child, what) {
  const lines = readline.createInterface({ input: child.stdout });
  const exit = once(child, "exit").then(([code]) => {
    throw new Error(`${what} exited (${code}) before it was ready: ${child.output}`);
  });
  const line = once(lines, "line").then(([text]) => text);
  const text = await Promise.race([line, exit]);
  exit.catch(() => {});
  return text;
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

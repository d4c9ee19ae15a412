// js-libp2p on loopback, TCP + Noise + Yamux, as a user would set it up: the ping round trip on
// one connection, and dial-to-first-pong on fresh connections. Prints "key value" lines in
// microseconds (median and p99).
//
//   node --import ./libp2p_polyfill.mjs libp2p_ping.mjs [pings] [dials]
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@libp2p/noise'
import { yamux } from '@libp2p/yamux'
import { ping } from '@libp2p/ping'

const pings = Number(process.argv[2] ?? 2000)
const dials = Number(process.argv[3] ?? 200)

function node () {
  return createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { ping: ping() },
    // Quick redials from one address would otherwise be refused as a connection flood.
    connectionManager: { inboundConnectionThreshold: 1e6, maxIncomingPendingConnections: 1e6 }
  })
}

function stats (name, values) {
  values.sort((a, b) => a - b)
  const median = values[Math.floor(values.length / 2)]
  const p99 = values[Math.min(values.length - 1, Math.floor(values.length * 99 / 100))]
  console.log(`${name}_median_us ${(median * 1000).toFixed(1)}`)
  console.log(`${name}_p99_us ${(p99 * 1000).toFixed(1)}`)
  console.log(`${name}_samples ${values.length}`)
}

const server = await node()
const client = await node()
const addr = server.getMultiaddrs()[0]
const deadline = Date.now() + 120000

// The round trip that ping reports, on one connection that stays up.
const rtts = []
await client.services.ping.ping(addr)
for (let i = 0; i < pings && Date.now() < deadline; i++) {
  const t0 = performance.now()
  await client.services.ping.ping(addr)
  rtts.push(performance.now() - t0)
}
stats('ping', rtts)

// A fresh connection each time: dial, encrypt, multiplex, first pong.
const firsts = []
for (let i = 0; i < dials && Date.now() < deadline; i++) {
  await client.hangUp(server.peerId)
  const t0 = performance.now()
  await client.services.ping.ping(addr)
  firsts.push(performance.now() - t0)
}
stats('dial_to_first_pong', firsts)

await client.stop()
await server.stop()

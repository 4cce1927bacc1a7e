#include "firewall/xdp_acl.h"

namespace kestal::firewall::xdpacl {

// The program is compiled on the host at load time (compileObject), so its source travels
// inside the binary.
const std::string_view kProgramSource = R"xdpsrc(
// Access control in the XDP hook: IPv4 packets are checked against a rule table.
#include <linux/types.h>
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/udp.h>

#define SEC(name) __attribute__((section(name), used))
#define __uint(name, val) int (*name)[val]
#define __type(name, val) __typeof__(val) *name
#define ALWAYS_INLINE static inline __attribute__((always_inline))

#define MAX_ACL_RULES 1024

// Addresses and masks in network byte order, ports in host byte order.
struct acl_rule {
	__u32 src_addr;
	__u32 src_mask;
	__u32 dst_addr;
	__u32 dst_mask;
	__u8 protocol; // 0: any
	__u8 action;   // 0: drop, otherwise pass
	__u16 port_from;
	__u16 port_to;
	__u16 pad;
};

struct acl_meta {
	__u32 has_rules;
	__u32 default_action;
	__u32 rule_count;
};

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, MAX_ACL_RULES);
	__type(key, __u32);
	__type(value, struct acl_rule);
} acl_rules SEC(".maps");

struct {
	__uint(type, BPF_MAP_TYPE_ARRAY);
	__uint(max_entries, 1);
	__type(key, __u32);
	__type(value, struct acl_meta);
} acl_meta SEC(".maps");

static void *(*bpf_map_lookup_elem)(void *map, const void *key) = (void *)BPF_FUNC_map_lookup_elem;
// The kernel runs the callback once per rule, so the verifier checks its body only once
// however many rules there are.
static long (*bpf_loop)(__u32 nr_loops, void *callback_fn, void *callback_ctx,
			__u64 flags) = (void *)BPF_FUNC_loop;

ALWAYS_INLINE __u16 bswap16(__u16 v) { return (__u16)((v << 8) | (v >> 8)); }

ALWAYS_INLINE __u16 net_to_host16(__u16 v)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return bswap16(v);
#else
	return v;
#endif
}

struct acl_match {
	__u32 saddr;
	__u32 daddr;
	__u16 dport;
	__u8 proto;
	__u8 has_ports;
	int decision; // -1: no rule decided yet, 0: drop, 1: pass
};

// match_rule checks rule `index`; returning 1 ends the loop at the first deciding rule.
static long match_rule(__u32 index, void *data)
{
	struct acl_match *m = data;
	__u32 key = index;
	struct acl_rule *rule = bpf_map_lookup_elem(&acl_rules, &key);
	if (!rule)
		return 0;
	if (rule->src_mask && (m->saddr & rule->src_mask) != rule->src_addr)
		return 0;
	if (rule->dst_mask && (m->daddr & rule->dst_mask) != rule->dst_addr)
		return 0;
	if (rule->protocol && rule->protocol != m->proto)
		return 0;
	if (m->has_ports && (rule->port_from || rule->port_to) &&
	    (m->dport < rule->port_from || m->dport > rule->port_to))
		return 0;
	m->decision = rule->action ? 1 : 0;
	return 1;
}

SEC("xdp")
int xdp_acl(struct xdp_md *ctx)
{
	void *data = (void *)(long)ctx->data;
	void *data_end = (void *)(long)ctx->data_end;

	struct ethhdr *eth = data;
	if ((void *)(eth + 1) > data_end)
		return XDP_PASS;
	if (net_to_host16(eth->h_proto) != ETH_P_IP)
		return XDP_PASS;

	struct iphdr *ip = (void *)(eth + 1);
	if ((void *)(ip + 1) > data_end)
		return XDP_PASS;
	__u32 hdr_len = ip->ihl * 4;
	if (hdr_len < sizeof(*ip))
		return XDP_PASS;
	if ((void *)ip + hdr_len > data_end)
		return XDP_PASS;

	__u8 proto = ip->protocol;
	int has_ports = proto == IPPROTO_TCP || proto == IPPROTO_UDP;
	__u16 dport = 0;
	if (proto == IPPROTO_TCP) {
		struct tcphdr *tcp = (void *)ip + hdr_len;
		if ((void *)(tcp + 1) > data_end)
			return XDP_PASS;
		dport = net_to_host16(tcp->dest);
	} else if (proto == IPPROTO_UDP) {
		struct udphdr *udp = (void *)ip + hdr_len;
		if ((void *)(udp + 1) > data_end)
			return XDP_PASS;
		dport = net_to_host16(udp->dest);
	}

	__u32 key = 0;
	struct acl_meta *meta = bpf_map_lookup_elem(&acl_meta, &key);
	if (!meta)
		return XDP_PASS;
	__u32 count = meta->rule_count;
	if (count > MAX_ACL_RULES)
		count = MAX_ACL_RULES;

	struct acl_match m = {
		.saddr = ip->saddr,
		.daddr = ip->daddr,
		.dport = dport,
		.proto = proto,
		.has_ports = has_ports,
		.decision = -1,
	};
	bpf_loop(count, match_rule, &m, 0);
	if (m.decision >= 0)
		return m.decision ? XDP_PASS : XDP_DROP;
	return meta->default_action ? XDP_PASS : XDP_DROP;
}

char _license[] SEC("license") = "GPL";
)xdpsrc";

} // namespace kestal::firewall::xdpacl

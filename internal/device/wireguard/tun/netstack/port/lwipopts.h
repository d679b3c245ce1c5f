/* Build options of our lwIP: no OS layer inside lwIP (one core lock and one
 * timer thread of ours drive it), IPv4 and IPv6, TCP with selective
 * acknowledgement, UDP, ICMP, raw sockets; heap allocation throughout so that
 * leak checkers see every buffer and control block. */
#ifndef RODIRAVO_LWIPOPTS_H
#define RODIRAVO_LWIPOPTS_H

#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

#define LWIP_IPV4 1
#define LWIP_IPV6 1
#define LWIP_ICMP 1
#define LWIP_ICMP6 1
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define LWIP_ALTCP 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_FRAG 1

#define LWIP_IPV6_NUM_ADDRESSES 8
#define LWIP_IPV6_MLD 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DHCP6 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_SCOPES 0
#define LWIP_IPV6_FORWARD 0
#define LWIP_IPV6_REASS 1
#define LWIP_IPV6_FRAG 1
/* 64-bit pointers do not fit in the fragment header. */
#define IPV6_FRAG_COPYHEADER 1

/* Packets to our own addresses are delivered inside the stack. */
#define LWIP_NETIF_LOOPBACK 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_LOOPBACK_MAX_PBUFS 256
#define LWIP_SINGLE_NETIF 0

#define TCP_MSS 1460
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN (4 * TCP_SND_BUF / TCP_MSS)
#define TCP_SNDLOWAT (0xffff - 4 * TCP_MSS - 1)
#define TCP_QUEUE_OOSEQ 1
#define LWIP_TCP_SACK_OUT 1
#define LWIP_TCP_MAX_SACK_NUM 4
#define TCP_LISTEN_BACKLOG 1
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_OVERSIZE TCP_MSS

#define LWIP_STATS 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0

/* The Windows program links libslirp (the user-space exit's stack)
 * statically, and its internal functions share these names with lwIP's; the
 * linker would bind one library's calls to the other's. lwIP's own go by
 * other names there (every user of them includes this file first). */
#if defined(_WIN32)
#define icmp_input rodiravo_lwip_icmp_input
#define icmp6_input rodiravo_lwip_icmp6_input
#define ip_input rodiravo_lwip_ip_input
#define ip6_input rodiravo_lwip_ip6_input
#define ip6_output rodiravo_lwip_ip6_output
#define tcp_close rodiravo_lwip_tcp_close
#define tcp_connect rodiravo_lwip_tcp_connect
#define tcp_init rodiravo_lwip_tcp_init
#define tcp_input rodiravo_lwip_tcp_input
#define tcp_output rodiravo_lwip_tcp_output
#define udp_init rodiravo_lwip_udp_init
#define udp_input rodiravo_lwip_udp_input
#endif

#endif

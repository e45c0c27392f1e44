// A yamux server built on the reference Go implementation, for checking our
// client against it. It listens on 127.0.0.1, prints "PORT <n>", serves one
// session per connection and treats the first byte of every stream the
// client opens as a command:
//
//	'e'           echo everything back, close after end of data
//	'h'           read to end of data, answer the hex SHA-256 of it, close
//	'g' <8 bytes> send that many bytes of the generated pattern, close
//	'x'           answer "r", read until an error, remember its text for 'q'
//	'q'           answer the error text the last 'x' stream ended with
//	'p'           ping the client, answer "ok" or the error
//	'o' <1 byte>  open that many streams to the client, send each 64 KiB
//	              of the pattern, expect it echoed back; answer "ok" or the error
//	'a'           go away (no more streams), answer "ok"
package main

import (
	"bytes"
	"crypto/sha256"
	"encoding/binary"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"os"
	"time"

	"github.com/hashicorp/yamux"
)

func pattern(n int, seed int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*31 + (i >> 11) + seed)
	}
	return b
}

var lastReset = make(chan string, 16)

func handle(session *yamux.Session, s *yamux.Stream) {
	defer s.Close()
	cmd := make([]byte, 1)
	if _, err := io.ReadFull(s, cmd); err != nil {
		return
	}
	switch cmd[0] {
	case 'e':
		io.Copy(s, s)
	case 'h':
		h := sha256.New()
		io.Copy(h, s)
		s.Write([]byte(hex.EncodeToString(h.Sum(nil))))
	case 'g':
		var n uint64
		if err := binary.Read(s, binary.BigEndian, &n); err != nil {
			return
		}
		s.Write(pattern(int(n), 0))
	case 'x':
		s.Write([]byte("r"))
		buf := make([]byte, 4096)
		for {
			if _, err := s.Read(buf); err != nil {
				lastReset <- err.Error()
				return
			}
		}
	case 'q':
		select {
		case text := <-lastReset:
			s.Write([]byte(text))
		case <-time.After(5 * time.Second):
			s.Write([]byte("no reset seen"))
		}
	case 'p':
		if _, err := session.Ping(); err != nil {
			s.Write([]byte(err.Error()))
		} else {
			s.Write([]byte("ok"))
		}
	case 'o':
		count := make([]byte, 1)
		if _, err := io.ReadFull(s, count); err != nil {
			return
		}
		results := make(chan error, int(count[0]))
		for i := 0; i < int(count[0]); i++ {
			go func(seed int) { results <- echoedBack(session, seed) }(i)
		}
		answer := "ok"
		for i := 0; i < int(count[0]); i++ {
			if err := <-results; err != nil {
				answer = err.Error()
			}
		}
		s.Write([]byte(answer))
	case 'a':
		session.GoAway()
		s.Write([]byte("ok"))
	}
}

func echoedBack(session *yamux.Session, seed int) error {
	s, err := session.OpenStream()
	if err != nil {
		return err
	}
	defer s.Close()
	data := pattern(64*1024, seed)
	// This version's streams cannot read after a half-close, so the
	// stream is only closed once the echo is complete.
	go s.Write(data)
	got := make([]byte, len(data))
	if _, err := io.ReadFull(s, got); err != nil {
		return fmt.Errorf("stream %d: %v", s.StreamID(), err)
	}
	if !bytes.Equal(got, data) {
		return fmt.Errorf("stream %d: echo differs", s.StreamID())
	}
	return nil
}

func main() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("PORT %d\n", ln.Addr().(*net.TCPAddr).Port)
	os.Stdout.Sync()
	config := yamux.DefaultConfig()
	config.KeepAliveInterval = 50 * time.Millisecond
	config.ConnectionWriteTimeout = 2 * time.Second
	for {
		conn, err := ln.Accept()
		if err != nil {
			return
		}
		session, err := yamux.Server(conn, config)
		if err != nil {
			conn.Close()
			continue
		}
		go func() {
			for {
				s, err := session.AcceptStream()
				if err != nil {
					return
				}
				go handle(session, s)
			}
		}()
	}
}

// A sibling agent's view of fault files, written with Go's encoding/json, for the tracker's
// byte test:
//
//	faultpeer reencode FILE   decodes FILE as one event and prints it encoded again
//	faultpeer write PATH      writes a fault file of its own at PATH
package main

import (
	"encoding/json"
	"fmt"
	"math"
	"os"
)

type Event struct {
	Start    uint32  `json:"start"`
	UUID     string  `json:"uuid"`
	Host     uint64  `json:"host"`
	Type     string  `json:"type"`
	Category string  `json:"category,omitempty"`
	Group    string  `json:"group"`
	Metric   string  `json:"metric"`
	Duration float64 `json:"duration"`
	Level    string  `json:"level"`
	Score    float64 `json:"score"`
	Digest   uint64  `json:"digest,string"`
	Message  string  `json:"message"`
	Meta     string  `json:"meta"`
	Action   string  `json:"action,omitempty"`
	Alert    uint32  `json:"alert,omitempty"`
	Internal bool    `json:"internal,omitempty"`
	Resolved bool    `json:"resolved,omitempty"`
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "faultpeer:", err)
	os.Exit(1)
}

func encode(e *Event) []byte {
	b, err := json.Marshal(e)
	if err != nil {
		fail(err)
	}
	return append(b, '\n')
}

func main() {
	if len(os.Args) != 3 {
		fail(fmt.Errorf("usage: faultpeer reencode FILE | write PATH"))
	}
	switch os.Args[1] {
	case "reencode":
		b, err := os.ReadFile(os.Args[2])
		if err != nil {
			fail(err)
		}
		var e Event
		if err := json.Unmarshal(b, &e); err != nil {
			fail(err)
		}
		os.Stdout.Write(encode(&e))
	case "write":
		e := Event{
			Start: 1700000000, UUID: "fedcba9876543210fedcba9876543210", Host: 7,
			Type: "Go <Agent> & Co", Category: "spike", Group: "grüße ☃",
			Metric: "go.metric", Duration: 5, Level: "warn", Score: 12.5,
			Digest: math.MaxUint64, Message: "line\nbreak \"quoted\" \\ \u2028", Meta: "{}",
			Alert: 3, Resolved: true,
		}
		if err := os.WriteFile(os.Args[2], encode(&e), 0640); err != nil {
			fail(err)
		}
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}

# Balance, a wrapped send and the balance again, through python3-suds.
# usage: TROVIK_PASSWORD=... /usr/bin/python3 balance_and_send_suds.py WSDL-URL USER RECIPIENT
import os
import sys

from suds.client import Client

wsdl, user, recipient = sys.argv[1:4]
password = os.environ["TROVIK_PASSWORD"]
gateway = Client(wsdl, cache=None, timeout=30)
print(gateway.service.QueryBalance2(user, password))
record = gateway.factory.create("SendSimpleSMS2")
record.User, record.Password, record.Recipient, record.SMSText = user, password, recipient, "Hallo aus suds"
print(gateway.service.SendSimpleSMS2(record).SendSimpleSMS2Result)
print(gateway.service.QueryBalance2(user, password))

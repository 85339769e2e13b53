# Balance, a wrapped send and the balance again, through python3-zeep.
# usage: TROVIK_PASSWORD=... /usr/bin/python3 balance_and_send_zeep.py WSDL-URL USER RECIPIENT
import os
import sys

from zeep import Client
from zeep.transports import Transport

wsdl, user, recipient = sys.argv[1:4]
password = os.environ["TROVIK_PASSWORD"]
gateway = Client(wsdl, transport=Transport(timeout=30, operation_timeout=30))
print(gateway.service.QueryBalance2(user, password))
answer = gateway.service.SendSimpleSMS2(
    {"User": user, "Password": password, "Recipient": recipient, "SMSText": "Hallo aus zeep"})
print(answer.SendSimpleSMS2Result if hasattr(answer, "SendSimpleSMS2Result") else answer)
print(gateway.service.QueryBalance2(user, password))
